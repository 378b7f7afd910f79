// CPU feature detection for the kernel tables.
#include "common/cpu_level.h"

#include <cstdlib>

namespace zir {

CpuLevel detected_cpu_level() {
  // This runs before any __builtin_cpu_supports query, so the results are valid even when called
  // before static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma"))
    return CpuLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuLevel::Avx2;
  return CpuLevel::Scalar;
}

std::optional<CpuLevel> parse_cpu_level(std::string_view text) {
  if (text == "scalar") return CpuLevel::Scalar;
  if (text == "avx2") return CpuLevel::Avx2;
  if (text == "avx512") return CpuLevel::Avx512;
  return std::nullopt;
}

CpuLevel cpu_level() {
  // The level is computed once, under thread-safe static initialization. Changing ZIR_CPU_LEVEL
  // after the first call has no effect.
  static const CpuLevel level = [] {
    CpuLevel hw = detected_cpu_level();
    const char* env = std::getenv("ZIR_CPU_LEVEL");
    if (env == nullptr) return hw;
    std::optional<CpuLevel> cap = parse_cpu_level(env);
    // The cap only lowers the level. ZIR_CPU_LEVEL=avx512 on an AVX2 machine compares 2 with 1 and
    // keeps Avx2. An unknown value parses to nothing and keeps the detected level.
    if (cap && static_cast<int>(*cap) < static_cast<int>(hw)) return *cap;
    return hw;
  }();
  return level;
}

const char* cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::Avx512: return "avx512";
    case CpuLevel::Avx2: return "avx2";
    // Scalar and any value outside the enum both name "scalar".
    default: return "scalar";
  }
}

}  // namespace zir
