// The GPU warm-up: device 0, five zero-matrix products through cuBLAS, then the slot. A device
// whose warm-up fails is released and never stored.
#include "model/cuda_warmup.h"

#include "common/log.h"
#include "model/device.h"
#include "tensor/cuda/cuda_tensor.h"

namespace zir {

namespace {

constexpr int kWarmupOrdinal = 0;
constexpr size_t kWarmupInner = 384;  // the encoder's hidden size
constexpr size_t kWarmupSizes[] = {2, 32, 64, 128, 384};

// [1, n, 384] x [1, 384, n] for each n; every tensor is released before the next n.
Status run_warmup_products(const std::shared_ptr<cuda::CudaDevice>& device) {
  for (size_t n : kWarmupSizes) {
    auto a = cuda::CudaTensor::zeros(device, {1, n, kWarmupInner});
    if (!a) return a.take_error();
    auto b = cuda::CudaTensor::zeros(device, {1, kWarmupInner, n});
    if (!b) return b.take_error();
    auto c = cuda::batched_matmul(*a, *b);
    if (!c) return c.take_error();
    // Queued work fails asynchronously; wait so a failing product is reported here.
    if (auto st = device->synchronize(); !st) return st;
  }
  return {};
}

}  // namespace

CudaWarmupOutcome run_cuda_warmup() {
  auto device = open_cuda_device(kWarmupOrdinal);
  if (!device) {
    std::string text = std::move(device.take_error().message);
    log_line("⚠️ CUDA warmup skipped (no GPU): " + text);
    return {CudaWarmupOutcome::Kind::Skipped, std::move(text)};
  }
  if (auto st = run_warmup_products(device->cuda_handle()); !st)
    return {CudaWarmupOutcome::Kind::Failed, std::move(st.take_error().message)};
  store_warmed_cuda_device(*device);
  log_line("📊 CUDA warmup: cuBLAS initialized successfully");
  return {CudaWarmupOutcome::Kind::Succeeded, {}};
}

}  // namespace zir
