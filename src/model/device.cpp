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

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF).
bool decode_utf8(std::string_view s, std::u32string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(len) > s.size()) return false;
    for (int j = 1; j < len; ++j) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(j)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Entries of CUDA_VISIBLE_DEVICES are only counted, never parsed: the ordinals tried are 0..n-1.
int ordinals_to_try(const char* value) {
  std::u32string text;
  if (value == nullptr || !decode_utf8(value, text)) return kDefaultOrdinalsToTry;
  int count = 0;
  bool piece_has_content = false;
  for (char32_t c : text) {
    if (c == U',') {
      count += piece_has_content;
      piece_has_content = false;
    } else if (!is_white_space(c)) {
      piece_has_content = true;
    }
  }
  count += piece_has_content;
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
