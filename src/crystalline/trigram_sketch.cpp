// The trigram sketch of a text.
#include "crystalline/trigram_sketch.h"

namespace zir {

// Under three bytes there is no trigram, so the sketch stays empty.
TrigramSketch TrigramSketch::of(std::string_view s) {
  TrigramSketch out;
  if (s.size() < 3) return out;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  uint32_t window = (byte(0) << 8) | byte(1);
  for (size_t i = 2; i < s.size(); ++i) {
    window = ((window << 8) | byte(i)) & 0xFFFFFFu;
    // The product's top 9 bits pick one of 512 bits: 3 choose the word, 6 the bit.
    const uint32_t bit = (window * 0x9E3779B1u) >> 23;  // 0..511
    out.bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return out;
}

}  // namespace zir
