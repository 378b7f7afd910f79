// Hypervector: a bit vector of a given length stored as 64-bit words, bit i in word i / 64 at
// position i % 64 (least significant bit first). Vectors the engine makes have 10,000 bits in 157
// words with the top 48 bits of the last word zero; imported vectors may be shorter, and may carry
// set bits above their length in the last word (kept as given, ignored by every operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zir {

inline constexpr size_t kHdcBits = 10000;
inline constexpr size_t kHdcWords = (kHdcBits + 63) / 64;  // 157

struct Hypervector {
  std::vector<uint64_t> words;  // ceil(bits / 64) words
  size_t bits = 0;

  static Hypervector zeros(size_t bits) { return {std::vector<uint64_t>((bits + 63) / 64, 0), bits}; }

  void push(bool bit) {
    if (bits % 64 == 0) words.push_back(0);
    if (bit) words.back() |= uint64_t{1} << (bits % 64);
    ++bits;
  }
  bool get(size_t i) const { return (words[i / 64] >> (i % 64)) & 1u; }
  void set(size_t i) { words[i / 64] |= uint64_t{1} << (i % 64); }

  // this ^= other over this vector's length: positions beyond other's length keep this
  // vector's bit; other's bits beyond this length are ignored. The length does not change.
  void xor_with(const Hypervector& other);

  // Set bits below the length.
  size_t count_ones() const;
};

// Mask of the bits of word `w` that lie below a length of `bits` (all ones for full words).
inline uint64_t word_mask(size_t w, size_t bits) {
  size_t lo = w * 64;
  if (bits >= lo + 64) return ~uint64_t{0};
  if (bits <= lo) return 0;
  return (uint64_t{1} << (bits - lo)) - 1;
}

}  // namespace zir
