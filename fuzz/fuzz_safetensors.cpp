// libFuzzer target for the safetensors reader: any byte string must parse or give an error,
// and every tensor it returns must lie inside the input with a byte length matching its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "model/safetensors.h"
#include "tensor/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = zir::safetensors::parse(data, size);
  if (!parsed.ok()) return 0;
  for (const auto& t : *parsed) {
    size_t numel = 0;
    if (!zir::checked_numel(t.shape, numel)) std::abort();
    auto width = zir::safetensors::dtype_size(t.dtype);
    if (!width || numel * *width != t.byte_len) std::abort();
    if (t.byte_len > 0 && (t.bytes < data || t.bytes + t.byte_len > data + size)) std::abort();
    // Touch every byte so that a view outside the input is caught by the sanitizer.
    uint8_t acc = 0;
    for (size_t i = 0; i < t.byte_len; ++i) acc ^= t.bytes[i];
    volatile uint8_t sink = acc;
    (void)sink;
    // The loader's conversion path, for tensors it would accept.
    if (t.byte_len / 4 == numel && numel <= (size_t{1} << 20)) {
      zir::Tensor x = zir::Tensor::from_le_bytes(t.bytes, t.shape);
      if (x.numel() != numel) std::abort();
    }
  }
  return 0;
}
