// Device choice for a model load and the process-wide warmed-up GPU slot. The slot's mutex is
// held only while its contents are copied or replaced, never while a device is opened or a
// line is printed.
#include "model/device.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "tensor/cuda/cuda_device.h"
#include "text/unicode.h"

namespace zir {

namespace {

// Ordinals tried when CUDA_VISIBLE_DEVICES is unset or not valid UTF-8.
constexpr int kDefaultOrdinalsToTry = 4;

struct WarmedSlot {
  std::mutex mutex;
  std::optional<ComputeDevice> device;
};

// Deliberately never destroyed: the stored device lives until the process ends, and releasing
// GPU handles from a static destructor would race the driver's own teardown at exit.
WarmedSlot& warmed_slot() {
  static WarmedSlot* slot = new WarmedSlot();
  return *slot;
}

// Entries of CUDA_VISIBLE_DEVICES are only counted, never parsed: the ordinals tried are 0..n-1.
int ordinals_to_try(const char* value) {
  if (value == nullptr) return kDefaultOrdinalsToTry;
  const std::string_view list(value);
  if (!text::is_valid_utf8(list)) return kDefaultOrdinalsToTry;
  int count = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    count += !text::trim_white_space(list.substr(start, comma - start)).empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return count == 0 ? 1 : count;
}

bool forces_cpu(const char* value) {
  // Exactly empty; the empty string is valid UTF-8. Blanks do not force the CPU.
  return value != nullptr && *value == '\0';
}

}  // namespace

std::string ComputeDevice::debug_text() const {
  if (is_cpu()) return "Cpu";
  return "Cuda(" + cuda_->debug_text() + ")";
}

Result<ComputeDevice> open_cuda_device(int ordinal) {
  auto dev = cuda::CudaDevice::open(ordinal);
  if (!dev) return dev.take_error();
  return ComputeDevice::cuda(std::move(dev).value());
}

void store_warmed_cuda_device(const ComputeDevice& device) {
  // The old device's release (if this was its last holder) happens after the lock is dropped.
  std::optional<ComputeDevice> previous;
  {
    std::lock_guard lock(warmed_slot().mutex);
    previous = std::exchange(warmed_slot().device, device);
  }
}

std::optional<ComputeDevice> warmed_cuda_device_copy() {
  std::lock_guard lock(warmed_slot().mutex);
  return warmed_slot().device;
}

ComputeDevice select_device() {
  ComputeDevice chosen = [] {
    if (forces_cpu(std::getenv("CUDA_VISIBLE_DEVICES"))) {
      log_line("📊 CUDA_VISIBLE_DEVICES is empty, forcing CPU mode");
      return ComputeDevice::cpu();
    }
    if (auto warmed = warmed_cuda_device_copy()) {
      log_line("📊 ZIR reusing warmed-up CUDA device");
      return *warmed;
    }
    const int n = ordinals_to_try(std::getenv("CUDA_VISIBLE_DEVICES"));
    for (int ordinal = 0; ordinal < n; ++ordinal) {
      auto dev = open_cuda_device(ordinal);
      if (dev) {
        log_line("📊 ZIR using device: Cuda(" + std::to_string(ordinal) + ")");
        return std::move(dev).value();
      }
      log_line("⚠️ CUDA Device " + std::to_string(ordinal) + " initialization failed: " + dev.error().message);
    }
    log_line("⚠️ All CUDA devices failed or not available, falling back to CPU");
    return ComputeDevice::cpu();
  }();
  log_line("📊 ZIR using device: " + chosen.debug_text());
  return chosen;
}

}  // namespace zir
