// Opening and releasing a CUDA device. A half-opened device is released by the same destructor
// as a whole one: every member that was created is torn down, newest first.
#include "tensor/cuda/cuda_device.h"

#include <atomic>

namespace zir::cuda {

namespace {
// Atomic so devices opened on different threads still get distinct numbers.
std::atomic<uint64_t> g_devices_opened{0};
}  // namespace

uint64_t devices_opened() { return g_devices_opened.load(); }

Result<std::shared_ptr<CudaDevice>> CudaDevice::open(int ordinal) {
  auto driver = driver_api();
  if (!driver) return driver.take_error();
  auto blas = cublas_api();
  if (!blas) return blas.take_error();
  auto rand = curand_api();
  if (!rand) return rand.take_error();
  auto image = kernel_image();
  if (!image) return image.take_error();
  const DriverApi& d = **driver;

  // The constructor is private, so make_shared cannot reach it. Every early return below destroys
  // dev, and the destructor releases whatever had been set up by then.
  std::shared_ptr<CudaDevice> dev(new CudaDevice());
  dev->driver_ = *driver;
  dev->cublas_ = *blas;
  dev->curand_ = *rand;
  dev->ordinal_ = ordinal;

  // cuInit takes no flags other than 0.
  if (CUresult r = d.cuInit(0); r != kCudaSuccess) return Error::runtime(driver_error_text("cuInit", r));
  if (CUresult r = d.cuDeviceGet(&dev->device_, ordinal); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuDeviceGet", r) + " (ordinal " + std::to_string(ordinal) + ")");
  CUcontext ctx = nullptr;
  if (CUresult r = d.cuDevicePrimaryCtxRetain(&ctx, dev->device_); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuDevicePrimaryCtxRetain", r));
  // context_ is set only after the retain succeeds, so the destructor releases the primary context
  // exactly when it was retained, and does nothing if an earlier step failed.
  dev->context_ = ctx;
  if (auto st = dev->make_current(); !st) return st.take_error();
  if (CUresult r = d.cuStreamCreate(&dev->stream_, kStreamNonBlocking); r != kCudaSuccess) {
    // A failed create may leave a value behind; nulling it keeps the destructor from destroying a
    // stream that never existed.
    dev->stream_ = nullptr;
    return Error::runtime(driver_error_text("cuStreamCreate", r));
  }
  if (cublasStatus s = dev->cublas_->cublasCreate(&dev->blas_); s != 0) {
    dev->blas_ = nullptr;
    return Error::runtime(cublas_error_text("cublasCreate", s));
  }
  // blas_ was created, so it is kept and the destructor destroys it; the same holds for rand_ at
  // the curandSetStream failure.
  if (cublasStatus s = dev->cublas_->cublasSetStream(dev->blas_, dev->stream_); s != 0)
    return Error::runtime(cublas_error_text("cublasSetStream", s));
  if (curandStatus s = dev->curand_->curandCreateGenerator(&dev->rand_, kCurandRngPseudoDefault); s != 0) {
    dev->rand_ = nullptr;
    return Error::runtime(curand_error_text("curandCreateGenerator", s));
  }
  if (curandStatus s = dev->curand_->curandSetStream(dev->rand_, dev->stream_); s != 0)
    return Error::runtime(curand_error_text("curandSetStream", s));
  if (CUresult r = d.cuModuleLoadData(&dev->module_, image->c_str()); r != kCudaSuccess) {
    dev->module_ = nullptr;
    return Error::runtime(driver_error_text("cuModuleLoadData", r));
  }
  // functions_ is indexed like kKernelEntryNames, so launch finds a kernel's function by its
  // KernelId value.
  for (size_t k = 0; k < kKernelCount; ++k)
    if (CUresult r = d.cuModuleGetFunction(&dev->functions_[k], dev->module_, kKernelEntryNames[k]); r != kCudaSuccess)
      return Error::runtime(driver_error_text("cuModuleGetFunction", r) + " (" + kKernelEntryNames[k] + ")");

  // Reached only when every step succeeded, so failed opens use no number; the pre-increment makes
  // the first device number 1.
  dev->device_number_ = ++g_devices_opened;
  return dev;
}

// A null context means open failed before the retain, so nothing else was created either.
CudaDevice::~CudaDevice() {
  if (context_ == nullptr) return;
  // Release failures cannot be reported from here and leave nothing to recover; the context
  // is made current so the handles are destroyed in the context they were created in.
  driver_->cuCtxSetCurrent(context_);
  // Waits for queued kernels and copies before the module and handles they use are destroyed.
  if (stream_ != nullptr) driver_->cuStreamSynchronize(stream_);
  if (module_ != nullptr) driver_->cuModuleUnload(module_);
  if (rand_ != nullptr) curand_->curandDestroyGenerator(rand_);
  if (blas_ != nullptr) cublas_->cublasDestroy(blas_);
  if (stream_ != nullptr) driver_->cuStreamDestroy(stream_);
  driver_->cuDevicePrimaryCtxRelease(device_);
}

std::string CudaDevice::debug_text() const {
  return "CudaDevice(DeviceId(" + std::to_string(device_number_) + "))";
}

// Called before each driver call that depends on the current context, because the calling thread
// may not have this context current.
Status CudaDevice::make_current() const {
  if (CUresult r = driver_->cuCtxSetCurrent(context_); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuCtxSetCurrent", r));
  return {};
}

// Returns a make_current failure as it is, without the stream wait.
Status CudaDevice::synchronize() const {
  if (auto st = make_current(); !st) return st;
  if (CUresult r = driver_->cuStreamSynchronize(stream_); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuStreamSynchronize", r));
  return {};
}

}  // namespace zir::cuda

namespace zir::cuda {

Status CudaDevice::launch(KernelId kernel, size_t threads, void* args) const {
  if (threads == 0) return {};
  // Rounds up to whole blocks: 1000 threads give (1000 + 255) / 256 = 4 blocks, 1024 threads in
  // all, 24 of them past the requested count.
  const size_t blocks = (threads + kLaunchBlock - 1) / kLaunchBlock;
  const char* name = kKernelEntryNames[static_cast<size_t>(kernel)];
  // 0x7fffffff is the largest grid x dimension the driver accepts, and it also keeps the cast to
  // unsigned below exact.
  if (blocks > 0x7fffffffu) return Error::runtime(std::string("too many threads for one launch of ") + name);
  if (auto st = make_current(); !st) return st;
  // The driver reads one pointer per kernel parameter, so args is passed as the kernel's single
  // parameter.
  void* params[] = {args};
  if (CUresult r = driver_->cuLaunchKernel(functions_[static_cast<size_t>(kernel)], static_cast<unsigned>(blocks), 1,
                                           1, kLaunchBlock, 1, 1, 0, stream_, params, nullptr);
      r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuLaunchKernel", r) + " (" + name + ")");
  return {};
}

}  // namespace zir::cuda
