// Hypervector operations that honour the length (bits above it in the last word are ignored).
#include "common/hypervector.h"

#include <algorithm>
#include <bit>

namespace zir {

void Hypervector::xor_with(const Hypervector& other) {
  size_t n = std::min(words.size(), other.words.size());
  for (size_t w = 0; w < n; ++w) words[w] ^= other.words[w] & word_mask(w, other.bits);
}

size_t Hypervector::count_ones() const {
  size_t n = 0;
  for (size_t w = 0; w < words.size(); ++w) n += static_cast<size_t>(std::popcount(words[w] & word_mask(w, bits)));
  return n;
}

}  // namespace zir
