// Host tensor storage.
#include "tensor/tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tensor/cuda/cuda_tensor.h"

namespace zir {

namespace {
// Rounds the byte count up to a multiple of 64 for aligned_alloc and takes 64 bytes for an empty
// tensor, so the pointer is never null. The guard keeps n * 4 + 63 from overflowing. Zeroing also
// covers the padding.
std::shared_ptr<float[]> alloc_floats(size_t n, bool zero = true) {
  if (n > SIZE_MAX / sizeof(float) - 64) throw std::bad_alloc();
  size_t bytes = ((n * sizeof(float)) + 63) / 64 * 64;
  if (bytes == 0) bytes = 64;
  void* p = std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  if (zero) std::memset(p, 0, bytes);
  // The deleter calls free to match aligned_alloc, not delete[].
  return std::shared_ptr<float[]>(static_cast<float*>(p), [](float* q) { std::free(q); });
}
}  // namespace

// A zero dimension gives a product of zero and skips the division; a shape with no dims gives 1.
// Example: [384, 1, 4] gives 1536.
bool checked_numel(const std::vector<size_t>& shape, size_t& out) {
  size_t n = 1;
  for (size_t d : shape) {
    if (d != 0 && n > SIZE_MAX / d) return false;
    n *= d;
  }
  out = n;
  return true;
}

Tensor Tensor::zeros(std::vector<size_t> shape) {
  Tensor t;
  // An overflowing shape throws bad_alloc, the same as a failed allocation.
  if (!checked_numel(shape, t.numel_)) throw std::bad_alloc();
  t.shape_ = std::move(shape);
  t.data_ = alloc_floats(t.numel_);
  return t;
}

Tensor Tensor::uninitialized(std::vector<size_t> shape) {
  Tensor t;
  if (!checked_numel(shape, t.numel_)) throw std::bad_alloc();
  t.shape_ = std::move(shape);
  t.data_ = alloc_floats(t.numel_, /*zero=*/false);
  return t;
}

Tensor Tensor::from_le_bytes(const uint8_t* bytes, std::vector<size_t> shape) {
  Tensor t = zeros(std::move(shape));
  if (t.numel_ > 0) std::memcpy(t.data_.get(), bytes, t.numel_ * sizeof(float));  // x86-64 is little-endian
  return t;
}

Tensor Tensor::from_vector(std::vector<size_t> shape, const std::vector<float>& values) {
  Tensor t = zeros(std::move(shape));
  // The size is checked only after zeros() has allocated, so a mismatch throws and drops that
  // storage.
  if (values.size() != t.numel_) throw std::invalid_argument("Tensor::from_vector: size mismatch");
  if (t.numel_ > 0) std::memcpy(t.data_.get(), values.data(), t.numel_ * sizeof(float));
  return t;
}

// No host storage is allocated, so data() stays null. Shape and numel are copied from the device
// tensor, which must not be null.
Tensor Tensor::on_device(std::shared_ptr<const cuda::CudaTensor> storage) {
  Tensor t;
  t.shape_ = storage->shape();
  t.numel_ = storage->numel();
  t.device_ = std::move(storage);
  return t;
}

std::string shape_text(const std::vector<size_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::string Tensor::shape_text() const { return zir::shape_text(shape_); }

}  // namespace zir
