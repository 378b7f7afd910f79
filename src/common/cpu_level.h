// Instruction-set level of the CPU kernels: detected once from the processor, optionally capped
// by ZIR_CPU_LEVEL ("scalar", "avx2", "avx512") so tests can run every variant on one machine.
#pragma once

#include <optional>
#include <string_view>

namespace zir {

enum class CpuLevel { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The best level this processor supports (AVX2 needs FMA too; AVX-512 needs F, BW, VL).
CpuLevel detected_cpu_level();

// The level named by an environment value, or nothing for an unknown or empty value.
std::optional<CpuLevel> parse_cpu_level(std::string_view text);

// The level the kernels use: the detected one, lowered (never raised) by ZIR_CPU_LEVEL.
// Chosen at first use and fixed for the life of the process.
CpuLevel cpu_level();

const char* cpu_level_name(CpuLevel level);

}  // namespace zir
