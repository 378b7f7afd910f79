// EntityIndex storage: appending or patching fixed-stride rows.
#include "obx_dropin/entity_index.h"

#include <algorithm>
#include <cstring>

namespace zir {

void EntityIndex::put(std::string_view id, const uint64_t* words, size_t word_count, size_t bits) {
  word_count = std::min(word_count, kRowWords);
  bits = std::min(bits, kHdcBits);
  size_t r;
  if (auto it = row_of_.find(id); it != row_of_.end()) {
    r = it->second;
  } else {
    r = ids_.size();
    ids_.emplace_back(id);
    words_.resize(words_.size() + kRowWords);
    bits_.push_back(0);
    row_of_.emplace(std::string(id), static_cast<uint32_t>(r));
  }
  uint64_t* dst = words_.data() + r * kRowWords;
  if (word_count > 0) std::memcpy(dst, words, word_count * 8);
  std::fill(dst + word_count, dst + kRowWords, uint64_t{0});
  bits_[r] = static_cast<uint16_t>(bits);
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

void EntityIndex::reserve_more(size_t extra) {
  ids_.reserve(ids_.size() + extra);
  words_.reserve(words_.size() + extra * kRowWords);
  bits_.reserve(bits_.size() + extra);
  row_of_.reserve(row_of_.size() + extra);
}

}  // namespace zir
