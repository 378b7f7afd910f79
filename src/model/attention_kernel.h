// The per-head kernel of the delta-rule attention: one (text, head) tile of l steps with 32-wide
// queries, keys and values, computed chunk by chunk (32 steps) with 32 x 32 running states carried
// between chunks, in a fixed caller-provided scratch buffer. The algorithm, its states and the
// order of operations are described at the top of attention_kernel_impl.h. One implementation per
// instruction set, chosen by cpu_level().
#pragma once

#include <cstddef>

#include "common/cpu_level.h"

namespace zir {

inline constexpr size_t kAttentionHeadDim = 32;

struct AttentionKernels {
  // Floats of scratch that delta_rule_head needs for l steps (the same for every l).
  size_t (*scratch_floats)(size_t l);
  // out[i] = 0.1 * fast[i] * (P V_B)[i] + 0.9 * slow[i] * (P U)[i] for i < l, where (with K, Q
  // the L2-normalised keys and queries, V_B and K_B the values and keys scaled by beta)
  //   A = strictly-lower(-(K_B K^T)),  T = A + strictly-lower(A A^T) + I,  U = T V_B,
  //   P = lower-with-diagonal(Q K^T).
  // q, k, v are [l, 32] with row strides; beta and the gates hold l values; out is [l, 32] and
  // may alias q, k or v row for row (a chunk's rows are written after they were read). scratch
  // holds scratch_floats(l) floats.
  void (*delta_rule_head)(size_t l, const float* q, size_t ldq, const float* k, size_t ldk, const float* v,
                          size_t ldv, const float* beta, const float* fast_gate, const float* slow_gate, float* out,
                          size_t ldo, float* scratch);
};

const AttentionKernels& attention_kernels();
const AttentionKernels& attention_kernels_for(CpuLevel level);
const AttentionKernels& attention_kernels_scalar();
const AttentionKernels& attention_kernels_avx2();
const AttentionKernels& attention_kernels_avx512();

}  // namespace zir
