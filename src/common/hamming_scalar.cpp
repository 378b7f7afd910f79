// Hamming kernel on plain 64-bit words, for processors without the vector levels. The bit count
// is the portable SWAR form, since the baseline instruction set has no POPCNT.
#include <cstring>

#include "common/hamming.h"

namespace zir {
namespace {

inline uint64_t popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

uint64_t distance(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    total += popcount64(x ^ y);
  }
  if (i < n) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, n - i);
    std::memcpy(&y, b + i, n - i);
    total += popcount64(x ^ y);
  }
  return total;
}

void distances(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
               uint32_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(distance(query, codes + i * stride, n));
}

void blocks(const uint8_t* a, const uint8_t* b, size_t block, size_t count, uint32_t* out) {
  for (size_t v = 0; v < count; ++v) out[v] = static_cast<uint32_t>(distance(a + v * block, b + v * block, block));
}

}  // namespace

const HammingKernels& hamming_kernels_scalar() {
  static const HammingKernels k{distance, distances, blocks, "scalar"};
  return k;
}

}  // namespace zir
