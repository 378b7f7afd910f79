// A row-major f32 tensor in device memory of one CudaDevice: zeros, scratch, copies to and from
// the host, the batched matrix product of the warm-up, and the general strided product through
// cuBLAS that the encoder uses. Work is queued on the device's stream; synchronize() on the
// device waits for it.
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
  // Same, from 4 * numel(shape) bytes at any alignment (f32 bits, or u32 values for index tensors).
  static Result<CudaTensor> from_host_bytes(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape,
                                            const void* bytes);
  // Device memory with unspecified contents (scratch and results that are written whole).
  static Result<CudaTensor> allocate(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape);
  // Waits for the stream, then copies the whole tensor into `out` (numel() floats).
  Status to_host(float* out) const;
  // Waits for the stream, then copies floats [first, first + count) into `out`.
  Status to_host(size_t first, size_t count, float* out) const;

  const std::vector<size_t>& shape() const { return shape_; }
  size_t numel() const { return numel_; }
  const std::shared_ptr<CudaDevice>& device() const { return device_; }
  CUdeviceptr data() const { return ptr_; }
  // The device address as a float pointer, for kernel arguments and cuBLAS (never dereferenced
  // on the host); null for an empty tensor.
  float* floats() const { return reinterpret_cast<float*>(ptr_); }

 private:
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

// One operand of a row-major product: its device address, leading dimension (floats between
// rows as stored), whether it is used transposed, and the floats between batch entries.
struct GemmOperand {
  const float* data;
  size_t ld;
  bool transposed = false;
  long long batch_stride = 0;
};

// Row-major C[m, n] = alpha * op(A)[m, k] * op(B)[k, n] (+ C when accumulate is set) for `batch`
// entries, C's entries ldc apart in rows and c_stride apart in the batch; one cublasSgemm for a
// single entry, else one cublasSgemmStridedBatched. Without accumulate C is not read.
Status gemm(const CudaDevice& device, size_t m, size_t n, size_t k, float alpha, const GemmOperand& a,
            const GemmOperand& b, float* c, size_t ldc, long long c_stride = 0, size_t batch = 1,
            bool accumulate = false);

}  // namespace zir::cuda
