// Layer primitives on host tensors, on the CPU kernel table.
#include "model/layers.h"

#include <initializer_list>
#include <vector>

#include "model/weights.h"
#include "tensor/cpu_kernels.h"

namespace zir {

namespace {

// Every shape failure in this file yields a runtime error whose message starts with the
// operation's name, so the caller can tell which primitive refused.
Error shape_error(const std::string& op, const std::string& detail) {
  return Error::runtime("shape mismatch in " + op + ": " + detail);
}

// These primitives compute on host memory; the GPU pass has its own kernels.
bool any_on_device(std::initializer_list<const Tensor*> tensors) {
  // One operand in GPU memory is enough to refuse the whole call, and this is tested before any
  // shape check.
  for (const Tensor* t : tensors)
    if (t->is_on_device()) return true;
  return false;
}

Error on_device_error(const std::string& op) {
  return Error::runtime(op + " computes on host tensors; an operand is in GPU memory");
}

// Rows of the last axis: (rows, width); a rank-0 tensor has no last axis.
bool last_axis(const Tensor& x, size_t& rows, size_t& width) {
  // Each caller turns the false return for rank 0 into its shape error. A zero width gives zero
  // rows instead of a division by zero: shape [3, 0] yields rows 0 and width 0, while shape [4, 6]
  // yields rows 4 and width 6.
  if (x.rank() == 0) return false;
  width = x.shape().back();
  rows = width == 0 ? 0 : x.numel() / width;
  return true;
}

}  // namespace

// Each row of the last axis is normalised, and that axis must match both the weight and bias
// lengths. The output starts zero-filled, and a tensor with no rows skips the kernel, so an empty
// input returns an empty result of the same shape.
Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  if (any_on_device({&x, &weight, &bias})) return on_device_error("layer_norm");
  size_t rows = 0, n = 0;
  if (!last_axis(x, rows, n) || n != weight.numel() || n != bias.numel())
    return shape_error("layer_norm", "input " + x.shape_text() + ", weight " + weight.shape_text());
  Tensor out = Tensor::zeros(x.shape());
  if (rows > 0)
    cpu_kernels().add_layer_norm(x.data(), n, nullptr, 0, nullptr, out.mutable_data(), n, rows, n, weight.data(),
                                 bias.data(), static_cast<float>(eps));
  return out;
}

// The gate input must have exactly x's shape, not merely the same last axis, because the kernel
// walks both with the same row stride n.
Result<Tensor> GatedRmsNorm::forward(const Tensor& x, const Tensor& g) const {
  if (any_on_device({&x, &g, &weight})) return on_device_error("gated_rms_norm");
  size_t rows = 0, n = 0;
  if (!last_axis(x, rows, n) || x.shape() != g.shape() || n != weight.numel())
    return shape_error("gated_rms_norm",
                       "input " + x.shape_text() + ", gate input " + g.shape_text() + ", weight " + weight.shape_text());
  Tensor out = Tensor::zeros(x.shape());
  if (rows > 0)
    cpu_kernels().gated_rms_norm(x.data(), n, g.data(), n, weight.data(), static_cast<float>(eps), out.mutable_data(),
                                 n, rows, n);
  return out;
}

// Each batch item's [l, C] slab, at offset i * l * c, is convolved on its own, so taps never reach
// across two sequences. With b == 0 there is no kernel call.
Result<Tensor> DepthwiseConv1d::forward(const Tensor& x) const {
  if (any_on_device({&x, &weight, &bias})) return on_device_error("conv1d");
  if (x.rank() != 3) return shape_error("conv1d", "input " + x.shape_text() + " is not [b, l, C]");
  const size_t b = x.dim(0), l = x.dim(1), c = x.dim(2);
  const size_t k = static_cast<size_t>(kernel_size);
  if (k == 0 || weight.rank() != 3 || weight.dim(0) != c || weight.dim(1) != 1 || weight.dim(2) != k ||
      bias.numel() != c)
    return shape_error("conv1d", "input " + x.shape_text() + ", weight " + weight.shape_text() + ", bias " +
                                     bias.shape_text() + ", kernel size " + std::to_string(k));
  // The kernel reads taps as [K][C] so that one vector covers consecutive channels.
  std::vector<float> taps(k * c);
  // The [C, 1, K] weight, stored at ch * k + r, is transposed into [K][C]. With C = 2 and K = 3,
  // weight element 4 (channel 1, tap 1) lands at taps[1 * 2 + 1] = taps[3].
  for (size_t ch = 0; ch < c; ++ch)
    for (size_t r = 0; r < k; ++r) taps[r * c + ch] = weight.data()[ch * k + r];
  Tensor out = Tensor::zeros(x.shape());
  for (size_t i = 0; i < b; ++i)
    cpu_kernels().conv1d(x.data() + i * l * c, c, l, c, taps.data(), c, k, bias.data(), activation,
                         out.mutable_data() + i * l * c, c);
  return out;
}

Result<Tensor> sigmoid(const Tensor& x) {
  if (x.is_on_device()) return on_device_error("sigmoid");
  Tensor out = Tensor::zeros(x.shape());
  // The kernel works element-wise over the flat buffer, so any shape works, and numel 0 skips the
  // kernel.
  if (x.numel() > 0) cpu_kernels().sigmoid(x.data(), out.mutable_data(), x.numel());
  return out;
}

Result<Tensor> l2_normalize(const Tensor& x) {
  if (x.is_on_device()) return on_device_error("l2_normalize");
  size_t rows = 0, n = 0;
  // Only rank 0 fails here; a zero-width last axis gives no rows and an empty result.
  if (!last_axis(x, rows, n)) return shape_error("l2_normalize", "input " + x.shape_text() + " has no last axis");
  Tensor out = Tensor::zeros(x.shape());
  if (rows > 0) cpu_kernels().l2_normalize_rows(x.data(), n, out.mutable_data(), n, rows, n);
  return out;
}

}  // namespace zir
