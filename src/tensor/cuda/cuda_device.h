// One opened CUDA GPU: the primary context of an ordinal, a non-blocking stream, a cuBLAS handle
// bound to that stream, a cuRAND generator and the encoder's kernels loaded from PTX, released in
// reverse order when the last shared holder lets go. Each successfully opened device gets the
// next process-wide device number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "tensor/cuda/cuda_api.h"
#include "tensor/cuda/kernel_table.h"

namespace zir::cuda {

class CudaDevice {
 public:
  // Initialises the driver (loading the libraries on first use), opens the device and loads the
  // kernels; the error text says which library could not be opened, that no kernels were built,
  // or which call failed with which code.
  static Result<std::shared_ptr<CudaDevice>> open(int ordinal);

  ~CudaDevice();
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;

  int ordinal() const { return ordinal_; }
  // Running count from 1 over the devices this process has opened successfully.
  uint64_t device_number() const { return device_number_; }
  // "CudaDevice(DeviceId(3))"
  std::string debug_text() const;

  // Makes the device's context current on the calling thread (work may arrive on any thread).
  Status make_current() const;
  // Waits for the work queued on the device's stream; reports an asynchronous failure.
  Status synchronize() const;

  const DriverApi& driver() const { return *driver_; }
  const CublasApi& cublas() const { return *cublas_; }
  CUstream stream() const { return stream_; }
  cublasHandle blas_handle() const { return blas_; }
  curandGenerator rand_generator() const { return rand_; }

  // Queues `threads` threads of a kernel (blocks of kLaunchBlock) on the device's stream, with
  // `args` (the kernel's argument struct) as its one parameter. Zero threads launch nothing.
  Status launch(KernelId kernel, size_t threads, void* args) const;
  static constexpr unsigned kLaunchBlock = 256;

 private:
  CudaDevice() = default;

  const DriverApi* driver_ = nullptr;
  const CublasApi* cublas_ = nullptr;
  const CurandApi* curand_ = nullptr;
  int ordinal_ = -1;
  CUdevice device_ = 0;
  CUcontext context_ = nullptr;  // retained primary context; null until retained
  CUstream stream_ = nullptr;
  cublasHandle blas_ = nullptr;
  curandGenerator rand_ = nullptr;
  CUmodule module_ = nullptr;
  CUfunction functions_[kKernelCount] = {};
  uint64_t device_number_ = 0;  // 0 until the device is fully open
};

// Number of devices opened so far in this process (the last device number handed out).
uint64_t devices_opened();

}  // namespace zir::cuda
