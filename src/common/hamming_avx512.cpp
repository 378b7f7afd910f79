// Hamming kernel for AVX-512 with VPOPCNTDQ: 64-byte blocks counted by VPOPCNTQ, the last partial
// block read with a byte mask (no read past the run).
#include <immintrin.h>

// GCC 12 reports the deliberately undefined source operand inside its own AVX-512 intrinsics
// (_mm512_undefined_epi32) as uninitialized; the warnings say nothing about this file. clang
// neither reports it nor knows the second option, so the pragmas are GCC's alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/hamming.h"

namespace zir {
namespace {

inline __mmask64 tail_mask(size_t rest) { return rest >= 64 ? ~__mmask64{0} : (__mmask64{1} << rest) - 1; }

inline __m512i count_into(__m512i acc, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  __m512i acc1 = _mm512_setzero_si512();
  for (; i + 128 <= n; i += 128) {
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a + i),
                                                                     _mm512_loadu_si512(b + i))));
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a + i + 64),
                                                                       _mm512_loadu_si512(b + i + 64))));
  }
  for (; i + 64 <= n; i += 64)
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a + i),
                                                                     _mm512_loadu_si512(b + i))));
  if (i < n) {
    const __mmask64 m = tail_mask(n - i);
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i),
                                                                     _mm512_maskz_loadu_epi8(m, b + i))));
  }
  return _mm512_add_epi64(acc, acc1);
}

uint64_t distance(const uint8_t* a, const uint8_t* b, size_t n) {
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(count_into(_mm512_setzero_si512(), a, b, n)));
}

void distances(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
               uint32_t* out) {
  if (n <= 64) {
    // One block per code: the query stays in a register, and four codes share one reduction
    // (their 64-bit lane counts are summed pairwise before the horizontal add).
    const __mmask64 m = tail_mask(n);
    const __m512i q = _mm512_maskz_loadu_epi8(m, query);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const uint8_t* c = codes + i * stride;
      const __m512i p0 = _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_maskz_loadu_epi8(m, c)));
      const __m512i p1 = _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_maskz_loadu_epi8(m, c + stride)));
      const __m512i p2 = _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_maskz_loadu_epi8(m, c + 2 * stride)));
      const __m512i p3 = _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_maskz_loadu_epi8(m, c + 3 * stride)));
      // Interleave so each 128-bit lane ends up holding partial sums of one code.
      const __m512i s01 = _mm512_add_epi64(_mm512_unpacklo_epi64(p0, p1), _mm512_unpackhi_epi64(p0, p1));
      const __m512i s23 = _mm512_add_epi64(_mm512_unpacklo_epi64(p2, p3), _mm512_unpackhi_epi64(p2, p3));
      // s01 lanes: [c0, c1] per 128-bit chunk; s23 likewise. Sum the four chunks of each.
      const __m256i a01 = _mm256_add_epi64(_mm512_castsi512_si256(s01), _mm512_extracti64x4_epi64(s01, 1));
      const __m256i a23 = _mm256_add_epi64(_mm512_castsi512_si256(s23), _mm512_extracti64x4_epi64(s23, 1));
      const __m128i b01 = _mm_add_epi64(_mm256_castsi256_si128(a01), _mm256_extracti128_si256(a01, 1));
      const __m128i b23 = _mm_add_epi64(_mm256_castsi256_si128(a23), _mm256_extracti128_si256(a23, 1));
      out[i] = static_cast<uint32_t>(_mm_cvtsi128_si64(b01));
      out[i + 1] = static_cast<uint32_t>(_mm_extract_epi64(b01, 1));
      out[i + 2] = static_cast<uint32_t>(_mm_cvtsi128_si64(b23));
      out[i + 3] = static_cast<uint32_t>(_mm_extract_epi64(b23, 1));
    }
    for (; i < count; ++i)
      out[i] = static_cast<uint32_t>(_mm512_reduce_add_epi64(
          _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_maskz_loadu_epi8(m, codes + i * stride)))));
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(distance(query, codes + i * stride, n));
}

// Runs whose blocks are whole 64-bit words: every word's count is taken 8 at a time with
// VPOPCNTQ and stored, then summed per block. Other runs go block by block.
void blocks(const uint8_t* a, const uint8_t* b, size_t block, size_t count, uint32_t* out) {
  constexpr size_t kMaxWords = 256;  // 2 KiB of code per call
  const size_t n = block * count;
  if (block % 8 != 0 || block == 0 || n / 8 > kMaxWords) {
    for (size_t v = 0; v < count; ++v) out[v] = static_cast<uint32_t>(distance(a + v * block, b + v * block, block));
    return;
  }
  alignas(64) uint64_t words[kMaxWords];
  size_t i = 0;
  for (; i + 64 <= n; i += 64)
    _mm512_store_si512(words + i / 8, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a + i),
                                                                            _mm512_loadu_si512(b + i))));
  if (i < n) {
    const __mmask8 lanes = static_cast<__mmask8>((1u << ((n - i) / 8)) - 1);
    _mm512_mask_storeu_epi64(words + i / 8, lanes,
                             _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi64(lanes, a + i),
                                                                  _mm512_maskz_loadu_epi64(lanes, b + i))));
  }
  const size_t per = block / 8;
  for (size_t v = 0; v < count; ++v) {
    uint64_t sum = 0;
    for (size_t w = 0; w < per; ++w) sum += words[v * per + w];
    out[v] = static_cast<uint32_t>(sum);
  }
}

}  // namespace

const HammingKernels& hamming_kernels_avx512() {
  static const HammingKernels k{distance, distances, blocks, "avx512"};
  return k;
}

}  // namespace zir
