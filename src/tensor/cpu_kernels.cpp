// Chooses the kernel table of the CPU's instruction-set level.
#include "tensor/cpu_kernels.h"

namespace zir {

const CpuKernels& cpu_kernels_for(CpuLevel level) {
  switch (level) {
    case CpuLevel::Avx512: return cpu_kernels_avx512();
    case CpuLevel::Avx2: return cpu_kernels_avx2();
    default: return cpu_kernels_scalar();
  }
}

const CpuKernels& cpu_kernels() {
  static const CpuKernels& table = cpu_kernels_for(cpu_level());
  return table;
}

}  // namespace zir
