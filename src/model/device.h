// Compute device of a model (CPU or one CUDA GPU), the process-wide warmed-up device slot, and
// the per-load device choice. Copying a ComputeDevice shares the GPU handle; nothing is opened.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace zir {

namespace cuda {
class CudaDevice;  // src/tensor/cuda: context, stream, cuBLAS handle, cuRAND generator
}

class ComputeDevice {
 public:
  ComputeDevice() = default;  // the CPU
  static ComputeDevice cpu() { return {}; }
  static ComputeDevice cuda(std::shared_ptr<cuda::CudaDevice> dev) {
    ComputeDevice d;
    d.cuda_ = std::move(dev);
    return d;
  }

  bool is_cpu() const { return cuda_ == nullptr; }
  bool is_cuda() const { return cuda_ != nullptr; }
  const std::shared_ptr<cuda::CudaDevice>& cuda_handle() const { return cuda_; }

  // "Cpu", or for a GPU a text naming the device kind and its process-wide device number.
  std::string debug_text() const;

  // Same underlying device (for a GPU: the same handle).
  bool same_as(const ComputeDevice& other) const { return cuda_ == other.cuda_; }

 private:
  std::shared_ptr<cuda::CudaDevice> cuda_;
};

// Opens a CUDA device on an ordinal (driver, primary context, non-blocking stream, cuBLAS handle,
// cuRAND generator), or an Error whose text says what failed.
Result<ComputeDevice> open_cuda_device(int ordinal);

// The process-wide slot: replaced only after a successful warm-up, read by select_device.
void store_warmed_cuda_device(const ComputeDevice& device);
std::optional<ComputeDevice> warmed_cuda_device_copy();

// Chooses the device for one model load; prints its lines to stderr; never fails.
ComputeDevice select_device();

}  // namespace zir
