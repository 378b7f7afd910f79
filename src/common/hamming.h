// Hamming distances between packed bit vectors held as byte runs. The work is done by one of
// three kernels (plain 64-bit words, AVX2, AVX-512 with VPOPCNTDQ), chosen once at first use from
// the CPU level (ZIR_CPU_LEVEL can force a lower one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_level.h"

namespace zir {

// Hamming distance between two packed byte runs of n bytes each.
uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n);

// out[i] = hamming_distance(query, codes + i * stride, n) for i in [0, count).
void hamming_distances(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
                       uint32_t* out);

// out[v] = hamming_distance(a + v * block, b + v * block, block) for v in [0, blocks): the
// per-view distances of two codes made of equal views, in one pass.
void hamming_blocks(const uint8_t* a, const uint8_t* b, size_t block, size_t blocks, uint32_t* out);

// One instruction-set variant of the entry points above.
struct HammingKernels {
  uint64_t (*distance)(const uint8_t* a, const uint8_t* b, size_t n);
  void (*distances)(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
                    uint32_t* out);
  void (*blocks)(const uint8_t* a, const uint8_t* b, size_t block, size_t blocks, uint32_t* out);
  const char* name;
};

// The variant of one level, or nullptr when this processor cannot run it (the AVX-512 variant
// also needs VPOPCNTDQ).
const HammingKernels* hamming_kernels_for(CpuLevel level);

// The variant the entry points use: the best one at or below cpu_level().
const HammingKernels& hamming_kernels();

// Per-level variants (defined in hamming_<level>.cpp).
const HammingKernels& hamming_kernels_scalar();
const HammingKernels& hamming_kernels_avx2();
const HammingKernels& hamming_kernels_avx512();

}  // namespace zir
