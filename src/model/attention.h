// Delta-rule attention on host tensors, one (batch, head) tile per pool task. The result equals
// the closed form below up to float rounding; the kernel computes it chunk by chunk with running
// states (see model/attention_kernel_impl.h). The encoder's layers call the per-head kernel directly.
#pragma once

#include "common/error.h"
#include "tensor/tensor.h"

namespace zir {

// q, k, v [b, h, l, 32]; beta [b, h, l]; fast_gate and slow_gate [b, h, l, 1] -> [b, h, l, 32].
// Per (batch, head), with Q, K the L2-normalised queries and keys and K_B, V_B scaled by beta:
//   A = strictly-lower(-(K_B K^T)),  T = A + strictly-lower(A A^T) + I,  U = T V_B,
//   P = lower-with-diagonal(Q K^T),  result = 0.1 fast (P V_B) + 0.9 slow (P U).
// A shape error when q is not four-dimensional, the other shapes do not match q, or the head
// size is not 32 (the one size the encoder uses and the kernel is built for).
Result<Tensor> delta_rule_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                    const Tensor& fast_gate, const Tensor& slow_gate);

}  // namespace zir
