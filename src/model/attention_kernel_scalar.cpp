// The per-head delta-rule attention kernel compiled for the scalar instruction set.
#include <cstddef>
#include <utility>

#include "model/attention_kernel.h"

namespace zir {
namespace {
#define ZIR_VEC_WIDTH 4
#include "tensor/simd_vec.h"
#include "model/attention_kernel_impl.h"
}  // namespace

const AttentionKernels& attention_kernels_scalar() {
  static const AttentionKernels table = make_attention_table();
  return table;
}

}  // namespace zir
