// The CPU kernel table compiled for the avx2 instruction set (8 floats per vector).
#include <cstddef>
#include <utility>

#include "tensor/cpu_kernels.h"

namespace zir {
namespace {
#define ZIR_VEC_WIDTH 8
#include "tensor/simd_vec.h"
#include "tensor/cpu_kernels_impl.h"
}  // namespace

const CpuKernels& cpu_kernels_avx2() {
  static const CpuKernels table = make_kernel_table();
  return table;
}

}  // namespace zir
