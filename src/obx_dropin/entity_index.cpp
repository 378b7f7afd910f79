// EntityIndex storage: appending or patching fixed-stride rows.
#include "obx_dropin/entity_index.h"

#include <algorithm>
#include <cstring>

namespace zir {

void EntityIndex::put(std::string_view id, const uint64_t* words, size_t word_count, size_t bits, Undo* undo) {
  word_count = std::min(word_count, kRowWords);
  bits = std::min(bits, kHdcBits);
  size_t r;
  if (auto it = row_of_.find(id); it != row_of_.end()) {
    r = it->second;
    if (undo != nullptr && r < undo->rows) {
      undo->replaced.push_back(r);
      undo->replaced_words.insert(undo->replaced_words.end(), row(r), row(r) + kRowWords);
      undo->replaced_bits.push_back(bits_[r]);
    }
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

void EntityIndex::undo(const Undo& undo) {
  // Newest first, so a row overwritten twice gets back its value from before the run.
  for (size_t k = undo.replaced.size(); k-- > 0;) {
    const size_t r = undo.replaced[k];
    std::copy_n(undo.replaced_words.data() + k * kRowWords, kRowWords, words_.data() + r * kRowWords);
    bits_[r] = undo.replaced_bits[k];
  }
  for (size_t r = undo.rows; r < ids_.size(); ++r) row_of_.erase(row_of_.find(ids_[r]));
  ids_.resize(undo.rows);
  words_.resize(undo.rows * kRowWords);
  bits_.resize(undo.rows);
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
