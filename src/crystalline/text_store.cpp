// The text store's blocks and case patches.
//
// A patch is a list of edits in text order. Each starts with varint(gap << 2 | kind), gap being
// the bytes of the lower-cased text copied unchanged before the edit:
//   kind 0: one ASCII capital (the next lower-cased byte, a-z, is upper-cased);
//   kind 1: varint n, a run of n ASCII capitals;
//   kind 2: varint lower_len, varint original_len, then the original bytes, which replace
//           lower_len bytes of the lower-cased text. Replacements of another byte length are
//           the text's case shifts, one edit each, exactly as lower-casing reported them.
// After the last edit the rest of the lower-cased text is copied unchanged.
#include "crystalline/text_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "common/interrupt.h"

namespace zir {

namespace {

constexpr uint64_t kAsciiCapital = 0;
constexpr uint64_t kAsciiCapitalRun = 1;
constexpr uint64_t kReplace = 2;

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t get_varint(std::string_view s, size_t& i) {
  uint64_t v = 0;
  for (int shift = 0; i < s.size() && shift < 64; shift += 7) {
    const auto b = static_cast<unsigned char>(s[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

bool is_capital_of(char original, char lower) {
  return original >= 'A' && original <= 'Z' && lower == static_cast<char>(original + 32);
}

// Appends the edits of a stretch where the original and the lower-cased text have equal length.
// `pending` counts unchanged lower-cased bytes since the last edit, carried across stretches.
void diff_equal(std::string_view src, std::string_view low, uint64_t& pending, std::string& out) {
  const size_t n = src.size();
  size_t i = 0;
  size_t last = 0;  // end of the last edit in this stretch
  while (i < n) {
    // Skip unchanged bytes eight at a time.
    while (i + 8 <= n && std::memcmp(src.data() + i, low.data() + i, 8) == 0) i += 8;
    while (i < n && src[i] == low[i]) ++i;
    if (i == n) break;
    const size_t start = i;
    const uint64_t gap = pending + (start - last);
    if (is_capital_of(src[i], low[i])) {
      while (i < n && is_capital_of(src[i], low[i])) ++i;
      const size_t run = i - start;
      put_varint(out, (gap << 2) | (run == 1 ? kAsciiCapital : kAsciiCapitalRun));
      if (run != 1) put_varint(out, run);
    } else {
      while (i < n && src[i] != low[i] && !is_capital_of(src[i], low[i])) ++i;
      put_varint(out, (gap << 2) | kReplace);
      put_varint(out, i - start);
      put_varint(out, i - start);
      out.append(src.substr(start, i - start));
    }
    pending = 0;
    last = i;
  }
  pending += n - last;
}

// diff_equal over a long stretch in parts cut at unchanged bytes, where no edit runs across,
// with stop(bytes done) asked between them; false when it said stop.
template <class Stop>
bool diff_equal_in_parts(std::string_view src, std::string_view low, uint64_t& pending, std::string& out,
                         uint64_t done, Stop& stop) {
  for (size_t from = 0; from < src.size();) {
    size_t to = std::min(src.size(), from + kTextBytesPerInterruptPoll);
    while (to < src.size() && src[to] != low[to]) ++to;
    diff_equal(src.substr(from, to - from), low.substr(from, to - from), pending, out);
    from = to;
    if (stop(done + from)) return false;
  }
  return true;
}

// The patch of a text; nothing when stop(original bytes done) said stop.
template <class Stop>
std::optional<std::string> make_patch(std::string_view original, const text::LoweredText& lowered, Stop&& stop) {
  std::string out;
  std::string_view low = lowered.text;
  uint64_t pending = 0;
  uint64_t src_at = 0, dst_at = 0;
  for (const text::CaseShift& c : lowered.shifts) {
    if (!diff_equal_in_parts(original.substr(src_at, c.src_start - src_at), low.substr(dst_at, c.dst_start - dst_at),
                             pending, out, src_at, stop))
      return std::nullopt;
    put_varint(out, (pending << 2) | kReplace);
    put_varint(out, c.dst_len);
    put_varint(out, c.src_len);
    out.append(original.substr(c.src_start, c.src_len));
    pending = 0;
    src_at = c.src_start + c.src_len;
    dst_at = c.dst_start + c.dst_len;
  }
  if (!diff_equal_in_parts(original.substr(src_at), low.substr(dst_at), pending, out, src_at, stop)) return std::nullopt;
  return out;
}

// Walks a patch over its lower-cased text: copy(lower bytes) for unchanged stretches,
// capitals(lower bytes) for ASCII capitals, replace(lower bytes, original bytes) for the rest.
template <class Copy, class Capitals, class Replace>
void walk_patch(std::string_view low, std::string_view patch, Copy&& copy, Capitals&& capitals, Replace&& replace) {
  size_t at = 0;  // position in low
  size_t i = 0;   // position in patch
  while (i < patch.size()) {
    const uint64_t head = get_varint(patch, i);
    const uint64_t gap = std::min<uint64_t>(head >> 2, low.size() - at);
    copy(low.substr(at, gap));
    at += gap;
    switch (head & 3) {
      case kAsciiCapital:
      case kAsciiCapitalRun: {
        const uint64_t n = std::min<uint64_t>((head & 3) == kAsciiCapital ? 1 : get_varint(patch, i), low.size() - at);
        capitals(low.substr(at, n));
        at += n;
        break;
      }
      default: {
        const uint64_t lower_len = std::min<uint64_t>(get_varint(patch, i), low.size() - at);
        const uint64_t original_len = std::min<uint64_t>(get_varint(patch, i), patch.size() - i);
        replace(low.substr(at, lower_len), patch.substr(i, original_len));
        at += lower_len;
        i += original_len;
      }
    }
  }
  copy(low.substr(at));
}

}  // namespace

TextStore::TextStore(const TextStore& other)
    : entries_(other.entries_), open_block_(other.open_block_), original_bytes_(other.original_bytes_) {
  blocks_.reserve(other.blocks_.size());
  for (const Block& b : other.blocks_) {
    Block copy;
    copy.data = std::make_unique_for_overwrite<char[]>(b.capacity);
    std::memcpy(copy.data.get(), b.data.get(), b.size);
    copy.size = b.size;
    copy.capacity = b.capacity;
    blocks_.push_back(std::move(copy));
  }
}

TextStore& TextStore::operator=(const TextStore& other) {
  if (this != &other) *this = TextStore(other);
  return *this;
}

std::pair<uint32_t, size_t> TextStore::reserve(size_t n) {
  if (open_block_ != kLong && blocks_[open_block_].capacity - blocks_[open_block_].size >= n) {
    Block& b = blocks_[open_block_];
    const size_t at = b.size;
    b.size += n;
    return {open_block_, at};
  }
  if (blocks_.size() >= kLong) throw std::length_error("text store: too many blocks");
  Block b;
  b.capacity = std::max(n, kBlockBytes);
  b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
  b.size = n;
  blocks_.push_back(std::move(b));
  const auto number = static_cast<uint32_t>(blocks_.size() - 1);
  // A text that fills a block of its own leaves the open block open for the next ones.
  if (n < kBlockBytes) open_block_ = number;
  return {number, 0};
}

template <class Stop>
bool TextStore::lay_out(char* dst, std::string_view low, std::string_view patch, Stop&& stop) {
  if (low.size() >= kLong || patch.size() >= kLong) {
    const uint64_t lens[2] = {low.size(), patch.size()};
    std::memcpy(dst, lens, sizeof lens);
    dst += sizeof lens;
  }
  for (std::string_view part : {low, patch}) {
    for (size_t from = 0; from < part.size(); from += kTextBytesPerInterruptPoll) {
      if (from > 0 && stop()) return false;
      const size_t n = std::min(kTextBytesPerInterruptPoll, part.size() - from);
      std::memcpy(dst + from, part.data() + from, n);
    }
    dst += part.size();
  }
  return true;
}

TextStore::Entry TextStore::entry_of(uint32_t block, size_t offset, size_t lower_len, size_t patch_len) {
  const bool long_form = lower_len >= kLong || patch_len >= kLong;
  return Entry{block, static_cast<uint32_t>(offset), long_form ? kLong : static_cast<uint32_t>(lower_len),
               long_form ? kLong : static_cast<uint32_t>(patch_len)};
}

size_t TextStore::stored_bytes(size_t lower_len, size_t patch_len) {
  const bool long_form = lower_len >= kLong || patch_len >= kLong;
  return (long_form ? 2 * sizeof(uint64_t) : 0) + lower_len + patch_len;
}

uint64_t TextStore::append(std::string_view original, const text::LoweredText& lowered) {
  const std::string p = *make_patch(original, lowered, [](uint64_t) { return false; });
  const std::string_view low = lowered.text;
  const size_t total = stored_bytes(low.size(), p.size());
  // Long texts take blocks of their own, so offsets inside a block always fit 32 bits.
  const auto [block, offset] = reserve(total);
  lay_out(blocks_[block].data.get() + offset, low, p, [] { return false; });
  entries_.push_back(entry_of(block, offset, low.size(), p.size()));
  original_bytes_ += original.size();
  return entries_.size() - 1;
}

std::optional<TextStore::PreparedText> TextStore::prepare(std::string_view original, text::LoweredText lowered) {
  TextInterruptPoll poll;
  std::optional<std::string> patch =
      make_patch(original, lowered, [&](uint64_t done) { return poll.should_stop_at(done); });
  if (!patch) return std::nullopt;
  PreparedText p;
  p.lower_len_ = lowered.text.size();
  p.patch_len_ = patch->size();
  p.original_bytes_ = original.size();
  const size_t total = stored_bytes(p.lower_len_, p.patch_len_);
  if (!takes_own_block(total)) {
    p.lowered_ = std::move(lowered.text);
    p.patch_ = std::move(*patch);
    return p;
  }
  p.block_ = std::make_unique_for_overwrite<char[]>(total);
  if (!lay_out(p.block_.get(), lowered.text, *patch, [] { return interruption_requested(); })) return std::nullopt;
  return p;
}

uint64_t TextStore::append_prepared(PreparedText&& prepared) {
  const size_t total = stored_bytes(prepared.lower_len_, prepared.patch_len_);
  uint32_t block = 0;
  size_t offset = 0;
  if (prepared.block_) {
    // What reserve gives a text of this size: a block of its own, full, never the open one.
    if (blocks_.size() >= kLong) throw std::length_error("text store: too many blocks");
    Block b;
    b.data = std::move(prepared.block_);
    b.size = b.capacity = total;
    blocks_.push_back(std::move(b));
    block = static_cast<uint32_t>(blocks_.size() - 1);
  } else {
    std::tie(block, offset) = reserve(total);
    lay_out(blocks_[block].data.get() + offset, prepared.lowered_, prepared.patch_, [] { return false; });
  }
  entries_.push_back(entry_of(block, offset, prepared.lower_len_, prepared.patch_len_));
  original_bytes_ += prepared.original_bytes_;
  return entries_.size() - 1;
}

void TextStore::take_back_last() noexcept {
  original_bytes_ -= original_size(entries_.size() - 1);
  entries_.pop_back();
}

std::string_view TextStore::lowered(uint64_t pos) const {
  const Entry& e = entries_[pos];
  const char* p = at(e);
  if (e.lower_len != kLong) return {p, e.lower_len};
  uint64_t lens[2];
  std::memcpy(lens, p, sizeof lens);
  return {p + sizeof lens, lens[0]};
}

std::string_view TextStore::patch(uint64_t pos) const {
  const Entry& e = entries_[pos];
  const char* p = at(e);
  if (e.lower_len != kLong) return {p + e.lower_len, e.patch_len};
  uint64_t lens[2];
  std::memcpy(lens, p, sizeof lens);
  return {p + sizeof lens + lens[0], lens[1]};
}

StoredText TextStore::stored(uint64_t pos) const {
  StoredText out;
  const std::string_view low = lowered(pos);
  const std::string_view edits = patch(pos);
  // Most texts change no byte length: their edits are applied in place on a copy of the
  // lower-cased text.
  out.original.assign(low);
  bool same_lengths = true;
  walk_patch(
      low, edits, [](std::string_view) {},
      [&](std::string_view caps) {
        char* d = out.original.data() + (caps.data() - low.data());
        for (size_t i = 0; i < caps.size(); ++i) d[i] = static_cast<char>(caps[i] - 32);
      },
      [&](std::string_view lower_part, std::string_view original_part) {
        if (lower_part.size() != original_part.size()) {
          same_lengths = false;
        } else if (same_lengths) {
          std::memcpy(out.original.data() + (lower_part.data() - low.data()), original_part.data(), original_part.size());
        }
      });
  if (same_lengths) return out;
  out.original.clear();
  // The original holds the lower-cased bytes that no edit replaces plus the original bytes
  // that the patch carries: never more than both together.
  out.original.reserve(low.size() + edits.size());
  walk_patch(
      low, edits, [&](std::string_view same) { out.original.append(same); },
      [&](std::string_view caps) {
        for (char c : caps) out.original.push_back(static_cast<char>(c - 32));
      },
      [&](std::string_view lower_part, std::string_view original_part) {
        if (lower_part.size() != original_part.size()) {
          out.shifts.push_back(text::CaseShift{out.original.size(), static_cast<uint64_t>(lower_part.data() - low.data()),
                                               static_cast<uint32_t>(original_part.size()),
                                               static_cast<uint32_t>(lower_part.size())});
        }
        out.original.append(original_part);
      });
  return out;
}

std::string TextStore::original(uint64_t pos) const { return stored(pos).original; }

uint64_t TextStore::original_size(uint64_t pos) const {
  uint64_t size = 0;
  walk_patch(
      lowered(pos), patch(pos), [&](std::string_view same) { size += same.size(); },
      [&](std::string_view caps) { size += caps.size(); },
      [&](std::string_view, std::string_view original_part) { size += original_part.size(); });
  return size;
}

}  // namespace zir
