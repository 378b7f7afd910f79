// The CPU kernel table compiled for the scalar instruction set (4 floats per vector).
#include <cstddef>
#include <utility>

#include "tensor/cpu_kernels.h"

namespace zir {
namespace {
#define ZIR_VEC_WIDTH 4
#include "tensor/simd_vec.h"
#include "tensor/cpu_kernels_impl.h"
}  // namespace

const CpuKernels& cpu_kernels_scalar() {
  static const CpuKernels table = make_kernel_table();
  return table;
}

}  // namespace zir
