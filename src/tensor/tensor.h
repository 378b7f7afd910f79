// The f32 tensor the encoder's weights and activations use: a shape and contiguous row-major
// storage, either in host memory (64-byte aligned) or in the memory of a CUDA device (the
// weights of a model that lives on a GPU). A tensor's storage is shared between copies
// (copy-on-nothing: tensors are immutable once built, except through mutable_data() by their
// single owner of host storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/error.h"

namespace zir {

namespace cuda {
class CudaTensor;  // src/tensor/cuda
}

class Tensor {
 public:
  Tensor() = default;
  // Zero-filled tensor of the given shape.
  static Tensor zeros(std::vector<size_t> shape);
  // Tensor of the given shape whose values are unspecified (scratch that is written before read).
  static Tensor uninitialized(std::vector<size_t> shape);
  // Copies numel floats from possibly unaligned little-endian bytes.
  static Tensor from_le_bytes(const uint8_t* bytes, std::vector<size_t> shape);
  static Tensor from_vector(std::vector<size_t> shape, const std::vector<float>& values);
  // A tensor whose storage is the given device memory (shape and size taken from it).
  static Tensor on_device(std::shared_ptr<const cuda::CudaTensor> storage);

  const std::vector<size_t>& shape() const { return shape_; }
  size_t dim(size_t i) const { return shape_.at(i); }
  size_t rank() const { return shape_.size(); }
  size_t numel() const { return numel_; }
  // Host storage; null for a tensor in device memory.
  const float* data() const { return data_.get(); }
  float* mutable_data() { return data_.get(); }
  bool is_on_device() const { return device_ != nullptr; }
  // Device storage; null for a host tensor.
  const cuda::CudaTensor* device_storage() const { return device_.get(); }

  std::string shape_text() const;  // shape_text(shape())

 private:
  std::vector<size_t> shape_;
  size_t numel_ = 0;
  std::shared_ptr<float[]> data_;
  std::shared_ptr<const cuda::CudaTensor> device_;
};

// "[384, 1, 4]": the shape text used in every message that names a shape.
std::string shape_text(const std::vector<size_t>& shape);

// Product of dims with overflow detection; false when it overflows size_t.
bool checked_numel(const std::vector<size_t>& shape, size_t& out);

}  // namespace zir
