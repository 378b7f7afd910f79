// Tensor-level layer primitives of the encoder (LayerNorm::forward, GatedRmsNorm::forward and
// DepthwiseConv1d::forward are members declared in weights.h) and the two free activations.
// Each returns the result or a shape error; none prints or keeps state. The forward pass calls
// the same CPU kernels directly on its packed buffers.
#pragma once

#include "common/error.h"
#include "tensor/tensor.h"

namespace zir {

// 1 / (1 + exp(-x)), element-wise, any shape.
Result<Tensor> sigmoid(const Tensor& x);

// Each vector along the last axis divided by its L2 norm, the norm clamped to [1e-12, f32 max]:
// an all-zero vector stays zero.
Result<Tensor> l2_normalize(const Tensor& x);

}  // namespace zir
