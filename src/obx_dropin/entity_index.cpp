// EntityIndex storage: appending or patching fixed-stride rows.
#include "obx_dropin/entity_index.h"

#include <algorithm>
#include <cstring>

#include "common/background_release.h"

namespace zir {

namespace {

// The row a run appended for id, or nullptr.
const uint32_t* appended_row(const EntityIndex::Undo* undo, std::string_view id) {
  if (undo == nullptr) return nullptr;
  auto it = undo->new_rows.find(id);
  return it == undo->new_rows.end() ? nullptr : &it->second;
}

}  // namespace

void EntityIndex::put(std::string_view id, const uint64_t* words, size_t word_count, size_t bits, Undo* undo) {
  word_count = std::min(word_count, kRowWords);
  bits = std::min(bits, kHdcBits);
  size_t r;
  if (auto it = row_of_.find(id); it != row_of_.end()) {
    r = it->second;
    if (undo != nullptr && r < undo->rows && !undo->saved_rows.contains(r)) {
      Undo::SavedRow& saved = undo->saved.emplace_back();
      saved.row = r;
      saved.bits = bits_[r];
      std::copy_n(row(r), kRowWords, saved.words.begin());
      try {
        undo->saved_rows.insert(r);
      } catch (...) {
        undo->saved.pop_back();
        throw;
      }
    }
  } else if (const uint32_t* added = appended_row(undo, id)) {
    r = *added;
  } else {
    r = ids_.size();
    // Every list has room first, so only the id copy and the id map entry can throw: the copy
    // goes in first and is taken out again when the entry cannot be made, so a throw leaves no
    // row half made and no id naming a row that does not exist.
    {
      UninterruptedSection whole;  // a single put grows its lists to the end
      reserve_rows(r + 1);
    }
    StringMap<uint32_t>& map = undo != nullptr ? undo->new_rows : row_of_;
    ids_.emplace_back(id);
    try {
      map.emplace(std::string(id), static_cast<uint32_t>(r));
    } catch (...) {
      ids_.pop_back();
      throw;
    }
    words_.resize(words_.size() + kRowWords);  // within the reserved room: cannot throw
    bits_.push_back(0);
  }
  uint64_t* dst = words_.data() + r * kRowWords;
  if (word_count > 0) std::memcpy(dst, words, word_count * 8);
  std::fill(dst + word_count, dst + kRowWords, uint64_t{0});
  bits_[r] = static_cast<uint16_t>(bits);
}

void EntityIndex::reserve_to_keep(Undo& undo) {
  reserve_to_absorb(row_of_, undo.new_rows);
  undo.kept.reserve(1, std::min(row_of_.size(), undo.new_rows.size()));
}

bool EntityIndex::keep_run(Undo& undo, InterruptPoll& poll) {
  undo.kept.begin(row_of_, undo.new_rows, undo.new_rows.size() > row_of_.size());
  while (undo.kept.move_one()) {
    if (poll.should_stop()) return false;
  }
  return true;
}

void EntityIndex::undo(Undo& undo) noexcept {
  undo.kept.take_back();
  for (const Undo::SavedRow& saved : undo.saved) {
    std::copy(saved.words.begin(), saved.words.end(), words_.data() + saved.row * kRowWords);
    bits_[saved.row] = saved.bits;
  }
  ids_.resize(undo.rows);
  words_.resize(undo.rows * kRowWords);
  bits_.resize(undo.rows);
  release_in_background(std::move(undo.new_rows));
  undo.new_rows = {};
}

std::optional<size_t> EntityIndex::find(std::string_view id) const {
  auto it = row_of_.find(id);
  if (it == row_of_.end()) return std::nullopt;
  return it->second;
}

Hypervector EntityIndex::vector(size_t r) const {
  size_t n = (bits_[r] + 63) / 64;
  const uint64_t* src = row(r);
  return {std::vector<uint64_t>(src, src + n), bits_[r]};
}

bool EntityIndex::reserve_rows(size_t rows) {
  if (rows <= ids_.capacity() && rows * kRowWords <= words_.capacity() && rows <= bits_.capacity()) return true;
  // Geometric growth: appending a few rows at a time must not copy the whole index each time.
  rows = std::max(rows, 2 * ids_.size());
  // The rows (1,256 bytes each) are copied into the new room beside the live list, in pieces with
  // a question between them; the smaller lists are moved in one step each.
  constexpr size_t kWordsPerPiece = size_t{1} << 20;  // 8 MiB, a few milliseconds
  std::vector<uint64_t> words;
  if (rows * kRowWords > words_.capacity()) {
    words.reserve(rows * kRowWords);
    for (size_t from = 0; from < words_.size(); from += kWordsPerPiece) {
      if (interruption_requested()) {
        release_in_background(std::move(words));
        return false;
      }
      const size_t n = std::min(kWordsPerPiece, words_.size() - from);
      words.insert(words.end(), words_.begin() + static_cast<std::ptrdiff_t>(from),
                   words_.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
  }
  ids_.reserve(rows);
  bits_.reserve(rows);
  if (words.capacity() > words_.capacity()) {
    words_.swap(words);
    release_in_background(std::move(words));
  }
  return true;
}

}  // namespace zir
