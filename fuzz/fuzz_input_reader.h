// Reads structured values (small counts, floats with specials, short strings) from a fuzzer's
// byte string, so that engine-level targets can build argument lists from any input. Reading
// past the end gives zeros and empty strings: every input is a valid program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace zir::fuzz {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A count in [0, limit].
  size_t count(size_t limit) { return limit == 0 ? 0 : byte() % (limit + 1); }
  // A float: mostly small values, sometimes a special (NaN, infinities, huge, tiny, negative zero).
  float number() {
    const uint8_t tag = byte();
    switch (tag % 16) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return std::numeric_limits<float>::max();
      case 4: return std::numeric_limits<float>::denorm_min();
      case 5: return -0.0f;
      default: return (static_cast<float>(byte()) - 128.0f) / 64.0f;
    }
  }
  // A short string, often from a small alphabet so that ids and words repeat.
  std::string text(size_t max_len) {
    const size_t n = count(max_len);
    std::string out;
    const bool raw = (byte() & 7) == 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = byte();
      out.push_back(raw ? static_cast<char>(b) : "abcde fgh"[b % 9]);
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zir::fuzz
