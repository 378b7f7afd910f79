// Chooses the Hamming kernel of the CPU's instruction-set level.
#include "common/hamming.h"

namespace zir {

const HammingKernels* hamming_kernels_for(CpuLevel level) {
  // A level above the detected one is refused before any feature check.
  if (static_cast<int>(level) > static_cast<int>(detected_cpu_level())) return nullptr;
  switch (level) {
    case CpuLevel::Avx512:
      __builtin_cpu_init();
      // The Avx512 level needs F, BW, VL and FMA but not VPOPCNTDQ. So a processor at that level
      // without it gets nullptr here.
      if (!__builtin_cpu_supports("avx512vpopcntdq")) return nullptr;
      return &hamming_kernels_avx512();
    case CpuLevel::Avx2:
      // The AVX2 level implies POPCNT on every processor that has AVX2 and FMA, but check anyway.
      __builtin_cpu_init();
      if (!__builtin_cpu_supports("popcnt")) return nullptr;
      return &hamming_kernels_avx2();
    default: return &hamming_kernels_scalar();
  }
}

const HammingKernels& hamming_kernels() {
  // The choice is made once, at first call, and all three entry points use it.
  static const HammingKernels& table = [] () -> const HammingKernels& {
    // The search walks down from cpu_level(). An Avx512 level without VPOPCNTDQ fails at l = 2 and
    // takes AVX2 at l = 1. Level 0 is never asked for and falls through to scalar.
    for (int l = static_cast<int>(cpu_level()); l > 0; --l)
      if (const HammingKernels* k = hamming_kernels_for(static_cast<CpuLevel>(l))) return *k;
    return hamming_kernels_scalar();
  }();
  return table;
}

// Every call goes through the chosen table, one indirect call each.
uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) {
  return hamming_kernels().distance(a, b, n);
}

void hamming_distances(const uint8_t* query, const uint8_t* codes, size_t n, size_t stride, size_t count,
                       uint32_t* out) {
  hamming_kernels().distances(query, codes, n, stride, count, out);
}

void hamming_blocks(const uint8_t* a, const uint8_t* b, size_t block, size_t blocks, uint32_t* out) {
  hamming_kernels().blocks(a, b, block, blocks, out);
}

}  // namespace zir
