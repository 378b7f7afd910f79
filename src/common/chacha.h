// ChaCha stream generator in the original block layout: a 256-bit key, a 64-bit block counter
// (state words 12 and 13) and a 64-bit stream number (words 14 and 15), any even round count.
// The SSP hyperplanes depend on its exact output, so the word order below is a stored format.
// Not a cipher interface: nothing here encrypts, and no nonce handling beyond the stream number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zir {

using ChaChaKey = std::array<uint8_t, 32>;

// One 64-byte block as sixteen 32-bit words (the little-endian reading of the keystream bytes).
void chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t stream, int rounds, uint32_t out[16]);

// A sequential word stream: block 0, 1, 2, ... of one (key, stream), sixteen words each.
// A 64-bit draw takes the next two words, the first as the low half.
class ChaChaStream {
 public:
  ChaChaStream(const ChaChaKey& key, int rounds, uint64_t stream = 0, uint64_t first_block = 0);

  uint32_t next_u32();
  uint64_t next_u64();

 private:
  void refill();

  ChaChaKey key_;
  uint64_t stream_;
  uint64_t next_block_;
  int rounds_;
  uint32_t buf_[16];
  size_t pos_ = 16;  // next unread word of buf_; 16 means empty
};

// A ChaCha12 stream keyed from the operating system's random source, one per calling thread
// (never shared between threads). Used for item-memory vectors, which need not be reproducible.
ChaChaStream& thread_chacha12();

}  // namespace zir
