// ChaCha block function and the word stream over it.
#include "common/chacha.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace zir {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

// n is 16, 12, 8 or 7 at every call below, so the right shift by 32 - n stays under 32 and is
// defined.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The caller's words are copied into x and mixed there, because the untouched input in `in` is
// needed again for the final addition.
void chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t stream, int rounds, uint32_t out[16]) {
  uint32_t in[16];
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = load_le32(key.data() + 4 * i);
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = static_cast<uint32_t>(stream);
  in[15] = static_cast<uint32_t>(stream >> 32);
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass is two rounds: four column quarter-rounds, then four diagonal ones. An odd count
  // rounds up. With rounds = 7, r takes the values 0, 2, 4 and 6, so four passes run eight rounds.
  // Twelve gives six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // The mixed state is added to the input word by word, modulo 2^32, so the output is not just a
  // permutation of the input.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// pos_ starts at 16, so the first draw computes block first_block before returning anything.
ChaChaStream::ChaChaStream(const ChaChaKey& key, int rounds, uint64_t stream, uint64_t first_block)
    : key_(key), stream_(stream), next_block_(first_block), rounds_(rounds) {}

void ChaChaStream::refill() {
  // The counter is post-incremented, so successive refills give blocks first_block, first_block +
  // 1, and so on. After 2^64 blocks it wraps to 0.
  chacha_block(key_, next_block_++, stream_, rounds_, buf_);
  pos_ = 0;
}

uint32_t ChaChaStream::next_u32() {
  if (pos_ == 16) refill();
  return buf_[pos_++];
}

// These are two separate calls. If only one word is left in buf_, the high half comes from the
// next block.
uint64_t ChaChaStream::next_u64() {
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return lo | (hi << 32);
}

namespace {

ChaChaKey os_random_key() {
  ChaChaKey key{};
  size_t got = 0;
  while (got < key.size()) {
    // A short read adds what it got and tries again for the rest. EINTR also retries. Any other
    // error leaves got below 32.
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < key.size()) {
    // getrandom unavailable (very old kernel): the standard library's device source instead.
    std::random_device rd;
    // Eight draws of 4 bytes fill all 32 bytes, overwriting any bytes getrandom had already
    // supplied.
    for (size_t i = 0; i < key.size(); i += 4) {
      uint32_t v = rd();
      std::memcpy(key.data() + i, &v, 4);
    }
  }
  return key;
}

}  // namespace

ChaChaStream& thread_chacha12() {
  // Each thread builds its stream on its first call, with a fresh key, stream 0 and block 0.
  thread_local ChaChaStream rng(os_random_key(), 12);
  return rng;
}

}  // namespace zir
