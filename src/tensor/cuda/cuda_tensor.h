// A row-major f32 tensor in device memory of one CudaDevice, with the operations the GPU side
// needs so far: zeros, copies to and from the host, and the batched matrix product through
// cuBLAS. Work is queued on the device's stream; synchronize() on the device waits for it.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "tensor/cuda/cuda_device.h"

namespace zir::cuda {

class CudaTensor {
 public:
  CudaTensor() = default;
  ~CudaTensor();
  CudaTensor(CudaTensor&& other) noexcept;
  CudaTensor& operator=(CudaTensor&& other) noexcept;
  CudaTensor(const CudaTensor&) = delete;
  CudaTensor& operator=(const CudaTensor&) = delete;

  static Result<CudaTensor> zeros(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape);
  // Copies numel(shape) floats from `values`; the copy is complete when this returns.
  static Result<CudaTensor> from_host(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape,
                                      const float* values);
  // Waits for the stream, then copies the whole tensor into `out` (numel() floats).
  Status to_host(float* out) const;

  const std::vector<size_t>& shape() const { return shape_; }
  size_t numel() const { return numel_; }
  const std::shared_ptr<CudaDevice>& device() const { return device_; }
  CUdeviceptr data() const { return ptr_; }

 private:
  friend Result<CudaTensor> batched_matmul(const CudaTensor& a, const CudaTensor& b);
  // Device memory with undefined contents (for results that are written whole).
  static Result<CudaTensor> allocate(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape);
  void release();

  std::shared_ptr<CudaDevice> device_;
  std::vector<size_t> shape_;
  size_t numel_ = 0;
  CUdeviceptr ptr_ = 0;  // 0 when nothing is allocated (also for an empty tensor)
  bool stream_ordered_ = false;  // allocated with cuMemAllocAsync (freed the same way)
};

// Batched product [b, m, k] x [b, k, n] -> [b, m, n] on the operands' device (cuBLAS; one plain
// GEMM when b is 1). Both operands must live on the same device; every dimension must fit the
// 32-bit sizes cuBLAS takes.
Result<CudaTensor> batched_matmul(const CudaTensor& a, const CudaTensor& b);

}  // namespace zir::cuda
