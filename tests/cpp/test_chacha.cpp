// The ChaCha core and its word stream: published 20-round vectors (RFC 8439 block test, the
// all-zero key), the 12-round all-zero-key block, the counter layout across the 32-bit word
// boundary, and the draw order (two words per 64-bit draw, low half first; a stream started at
// block b equals the stream from block 0 after 16b words).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/chacha.h"

namespace zir {
namespace {

std::string block_hex(const ChaChaKey& key, uint64_t counter, uint64_t stream, int rounds) {
  uint32_t out[16];
  chacha_block(key, counter, stream, rounds, out);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint32_t w : out) {
    for (int b = 0; b < 4; ++b) {
      uint8_t byte = static_cast<uint8_t>(w >> (8 * b));
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
  }
  return hex;
}

ChaChaKey counting_key() {
  ChaChaKey k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

struct BlockCase {
  const char* label;
  ChaChaKey key;
  uint64_t counter;
  uint64_t stream;
  int rounds;
  const char* keystream_hex;
};

TEST(ChaCha, KnownBlocks) {
  const BlockCase cases[] = {
      {"20 rounds, zero key and nonce", ChaChaKey{}, 0, 0, 20,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      // RFC 8439 2.3.2: 32-bit counter 1 and the 96-bit nonce 00:00:00:09:00:00:00:4a:00:00:00:00,
      // which in the 64/64 layout is counter word 13 = 0x09000000 and stream 0x4a000000.
      {"20 rounds, RFC 8439 block", counting_key(), 1 | (uint64_t{0x09000000} << 32), 0x4a000000, 20,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"12 rounds, zero key and nonce", ChaChaKey{}, 0, 0, 12,
       "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
       "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_hex(c.key, c.counter, c.stream, c.rounds), c.keystream_hex) << c.label;
}

TEST(ChaCha, StreamDrawOrderAndSeeking) {
  ChaChaKey key = counting_key();
  uint32_t b0[16], b1[16];
  chacha_block(key, 0, 0, 12, b0);
  chacha_block(key, 1, 0, 12, b1);

  ChaChaStream words(key, 12);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(words.next_u32(), b0[i]) << i;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(words.next_u32(), b1[i]) << i;

  ChaChaStream draws(key, 12);
  for (int i = 0; i < 8; ++i) {
    uint64_t want = uint64_t{b0[2 * i]} | (uint64_t{b0[2 * i + 1]} << 32);
    ASSERT_EQ(draws.next_u64(), want) << i;
  }

  ChaChaStream from_block_one(key, 12, 0, 1);
  EXPECT_EQ(from_block_one.next_u32(), b1[0]);

  // The block counter is 64 bits wide: the carry from word 12 reaches word 13.
  uint32_t before[16], after[16], high[16];
  chacha_block(key, 0xffffffffu, 0, 12, before);
  chacha_block(key, 0x100000000ull, 0, 12, after);
  chacha_block(key, 0, 0, 12, high);
  EXPECT_NE(std::vector<uint32_t>(after, after + 16), std::vector<uint32_t>(high, high + 16));
  ChaChaStream crossing(key, 12, 0, 0xffffffffu);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(crossing.next_u32(), before[i]);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(crossing.next_u32(), after[i]);
}

TEST(ChaCha, ThreadGeneratorsDiffer) {
  uint64_t here = thread_chacha12().next_u64();
  uint64_t there = 0;
  std::thread t([&] { there = thread_chacha12().next_u64(); });
  t.join();
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace zir
