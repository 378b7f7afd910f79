// Hamming kernel for AVX2: 32-byte blocks counted with the nibble lookup (two byte shuffles and a
// sum of absolute differences per block), the rest with 64-bit POPCNT.
#include <immintrin.h>

#include <cstring>

#include "common/hamming.h"

namespace zir {
namespace {

// Bits set in a ^ b over the bytes below 32 (or any count), by 64-bit words.
inline uint64_t tail_count(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    total += static_cast<uint64_t>(_mm_popcnt_u64(x ^ y));
  }
  if (i < n) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, n - i);
    std::memcpy(&y, b + i, n - i);
    total += static_cast<uint64_t>(_mm_popcnt_u64(x ^ y));
  }
  return total;
}

inline __m256i block_count(__m256i v, __m256i lookup, __m256i low) {
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo), _mm256_shuffle_epi8(lookup, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

uint64_t distance(const uint8_t* a, const uint8_t* b, size_t n) {
  // Short runs (a single-view code is 48 bytes) are faster on POPCNT alone.
  if (n < 128) return tail_count(a, b, n);
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i v0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    const __m256i v1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));
    acc0 = _mm256_add_epi64(acc0, block_count(v0, lookup, low));
    acc1 = _mm256_add_epi64(acc1, block_count(v1, lookup, low));
  }
  const __m256i acc = _mm256_add_epi64(acc0, acc1);
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
  return total + tail_count(a + i, b + i, n - i);
}

void distances(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
               uint32_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(distance(query, codes + i * stride, n));
}

void blocks(const uint8_t* a, const uint8_t* b, size_t block, size_t count, uint32_t* out) {
  for (size_t v = 0; v < count; ++v) out[v] = static_cast<uint32_t>(distance(a + v * block, b + v * block, block));
}

}  // namespace

const HammingKernels& hamming_kernels_avx2() {
  static const HammingKernels k{distance, distances, blocks, "avx2"};
  return k;
}

}  // namespace zir
