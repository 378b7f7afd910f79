// TextStore: every stored text of the crystalline index, append-only, in the form the searches
// read. Each text is kept once, lower-cased, followed by its case patch: the few edits that turn
// the lower-cased text back into the stored original (capital letters, characters whose lower
// case has another byte length). The literal searches and recall test the lower-cased texts in
// place; the original is rebuilt from the patch only for the texts a caller asks for.
//
// Texts lie in large shared blocks instead of one allocation each (a text larger than a block
// gets a block of its own), so a stored paragraph costs its lower-cased bytes, a patch of about
// one byte per capital letter, and a 16-byte entry. A text can be prepared ahead (its patch made
// and, when it takes a block of its own, that block filled), so that storing a whole book is a
// move that no interruption has to wait for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/unicode.h"

namespace zir {

// A stored text rebuilt from the store: the original and the byte-length changes of its
// lower-cased form, for carrying offsets found in the lower-cased text back to the original.
struct StoredText {
  std::string original;
  std::vector<text::CaseShift> shifts;  // ascending by both starts

  size_t to_source(size_t lower_offset, bool round_up) const {
    return text::source_offset(shifts, lower_offset, round_up);
  }
};

class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore& other);
  TextStore& operator=(const TextStore& other);
  // A moved-from store is empty and usable.
  TextStore(TextStore&& other) noexcept { *this = std::move(other); }
  TextStore& operator=(TextStore&& other) noexcept {
    if (this != &other) {
      entries_ = std::exchange(other.entries_, {});
      blocks_ = std::exchange(other.blocks_, {});
      open_block_ = std::exchange(other.open_block_, kLong);
      original_bytes_ = std::exchange(other.original_bytes_, 0);
    }
    return *this;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Stores a text given with its lower-cased form; returns its position.
  uint64_t append(std::string_view original, const text::LoweredText& lowered);

  // A text made ready to store: append_prepared(prepare(original, lowered)) stores what
  // append(original, lowered) stores.
  class PreparedText {
   private:
    std::string lowered_, patch_;    // the bytes, unless laid out in a block of their own
    std::unique_ptr<char[]> block_;  // the text's own block, when it takes one
    size_t lower_len_ = 0, patch_len_ = 0;
    uint64_t original_bytes_ = 0;
    friend class TextStore;
  };
  // The patch, and the text's own block when it takes one, made with questions to the
  // interruption check as they grow with the text; nothing when it said stop.
  static std::optional<PreparedText> prepare(std::string_view original, text::LoweredText lowered);
  uint64_t append_prepared(PreparedText&& prepared);
  // Removes the text appended last (its bytes stay unused in their block). No allocation.
  void take_back_last() noexcept;
  // The lower-cased text at a position (valid until the store is cleared or destroyed).
  std::string_view lowered(uint64_t pos) const;
  // The original text at a position, and the same with its byte-length changes.
  std::string original(uint64_t pos) const;
  StoredText stored(uint64_t pos) const;
  // Byte length of the original text at a position, and of all stored originals.
  uint64_t original_size(uint64_t pos) const;
  uint64_t original_bytes() const { return original_bytes_; }

 private:
  // Where a text lies: block, byte offset in it, and the lengths of the lower-cased text and
  // of the patch right after it. A text whose lengths do not fit 32 bits is marked by kLong
  // and starts with both lengths as 64-bit numbers.
  struct Entry {
    uint32_t block;
    uint32_t offset;
    uint32_t lower_len;
    uint32_t patch_len;
  };
  static constexpr uint32_t kLong = ~uint32_t{0};
  static constexpr size_t kBlockBytes = size_t{1} << 18;

  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
  };

  // Room for n contiguous bytes; returns the block number and the offset of the room.
  std::pair<uint32_t, size_t> reserve(size_t n);
  // Whether a text of n bytes (lower-cased text, patch and header) takes a block of its own:
  // the open block is never that large.
  static bool takes_own_block(size_t n) { return n >= kBlockBytes; }
  // Writes the header (for the long form), the lower-cased text and the patch to dst, in
  // stretches with stop() asked between them; false when it said stop.
  template <class Stop>
  static bool lay_out(char* dst, std::string_view low, std::string_view patch, Stop&& stop);
  // Bytes a text takes in a block: the lower-cased text, the patch, and both lengths first when
  // either does not fit 32 bits.
  static size_t stored_bytes(size_t lower_len, size_t patch_len);
  // The entry of a text laid out at offset of block.
  static Entry entry_of(uint32_t block, size_t offset, size_t lower_len, size_t patch_len);
  std::string_view patch(uint64_t pos) const;
  const char* at(const Entry& e) const { return blocks_[e.block].data.get() + e.offset; }

  std::vector<Entry> entries_;
  std::vector<Block> blocks_;
  uint32_t open_block_ = kLong;  // the block that new short texts go to (kLong: none yet)
  uint64_t original_bytes_ = 0;
};

}  // namespace zir
