// The CPU kernel table compiled for the avx512 instruction set (16 floats per vector).
#include <cstddef>
#include <utility>

#include "tensor/cpu_kernels.h"

namespace zir {
namespace {
#define ZIR_VEC_WIDTH 16
#include "tensor/simd_vec.h"
#include "tensor/cpu_kernels_impl.h"
}  // namespace

const CpuKernels& cpu_kernels_avx512() {
  static const CpuKernels table = make_kernel_table();
  return table;
}

}  // namespace zir
