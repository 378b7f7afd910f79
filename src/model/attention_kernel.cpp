// Chooses the attention kernel of the CPU's instruction-set level.
#include "model/attention_kernel.h"

namespace zir {

const AttentionKernels& attention_kernels_for(CpuLevel level) {
  switch (level) {
    case CpuLevel::Avx512: return attention_kernels_avx512();
    case CpuLevel::Avx2: return attention_kernels_avx2();
    default: return attention_kernels_scalar();
  }
}

const AttentionKernels& attention_kernels() {
  static const AttentionKernels& table = attention_kernels_for(cpu_level());
  return table;
}

}  // namespace zir
