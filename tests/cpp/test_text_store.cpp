// Unit tests of the text store: each text comes back byte for byte from its lower-cased form and
// case patch, with the same byte-length changes that lower-casing reported, across blocks, long
// texts, copies and random text mixing capitals, changed lengths and ill-formed bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crystalline/text_store.h"
#include "text/unicode.h"

using namespace zir;

namespace {

void expect_round_trip(const TextStore& store, uint64_t pos, const std::string& original) {
  const text::LoweredText expected = text::lower_with_offsets(original);
  EXPECT_EQ(store.lowered(pos), expected.text);
  const StoredText stored = store.stored(pos);
  EXPECT_EQ(stored.original, original);
  EXPECT_EQ(store.original(pos), original);
  EXPECT_EQ(store.original_size(pos), original.size());
  ASSERT_EQ(stored.shifts.size(), expected.shifts.size()) << original;
  for (size_t i = 0; i < expected.shifts.size(); ++i) {
    EXPECT_EQ(stored.shifts[i].src_start, expected.shifts[i].src_start);
    EXPECT_EQ(stored.shifts[i].dst_start, expected.shifts[i].dst_start);
    EXPECT_EQ(stored.shifts[i].src_len, expected.shifts[i].src_len);
    EXPECT_EQ(stored.shifts[i].dst_len, expected.shifts[i].dst_len);
  }
}

uint64_t append(TextStore& store, const std::string& text) {
  return store.append(text, text::lower_with_offsets(text));
}

}  // namespace

TEST(TextStore, RoundTripsTexts) {
  const std::vector<std::string> texts = {
      "",
      "plain lower text",
      "Hello WORLD, A b C",
      "ALL CAPITALS FOR A LONG STRETCH OF TEXT THAT RUNS PAST SEVERAL WORDS",
      std::string("NUL\0Byte", 8),
      "\xC3\x89t\xC3\xA9 \xC3\x80 Paris",                      // É and À keep their length
      "a\xC4\xB0" "b\xE2\x84\xAA" "c",                          // İ grows, the Kelvin sign shrinks
      "\xC4\xB0\xC4\xB0\xE2\x84\xAA\xE2\x84\xAA",               // changed lengths side by side
      "\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\xA3\xCE\xA3",              // final sigma
      "abc\x80\xFF Def \xC3",                                   // ill-formed bytes kept as they are
      std::string(300, 'A') + "b" + std::string(200, 'C'),      // gaps and runs beyond one varint byte
  };
  TextStore store;
  std::vector<uint64_t> pos;
  for (const auto& t : texts) pos.push_back(append(store, t));
  ASSERT_EQ(store.size(), texts.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    expect_round_trip(store, pos[i], texts[i]);
    bytes += texts[i].size();
  }
  EXPECT_EQ(store.original_bytes(), bytes);
}

TEST(TextStore, RandomTextsAcrossBlocksAndCopies) {
  // Pieces that exercise every kind of edit; texts grow past one block in total and one text
  // is larger than a block on its own.
  const std::vector<std::string> pieces = {
      "a", "Z", "Q", " ", "\xC3\x89", "\xC3\xA9", "\xC4\xB0", "\xE2\x84\xAA", "\xCE\xA3", "\xE1\xBA\x9E",
      "\xF0\x90\x90\x80", "\xEF\xAC\x80", "\x80", "7", "\xE2\x80\x83",
  };
  std::mt19937 rng(20261214);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    const size_t n = rng() % 2000;
    for (size_t k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(std::move(t));
  }
  std::string big;
  while (big.size() < (size_t{1} << 19)) big += "Big Text \xC4\xB0 ";
  texts.insert(texts.begin() + 100, big);

  TextStore store;
  for (const auto& t : texts) append(store, t);
  const TextStore copy = store;
  TextStore moved = TextStore(store);
  for (size_t i = 0; i < texts.size(); ++i) {
    expect_round_trip(store, i, texts[i]);
    expect_round_trip(copy, i, texts[i]);
    expect_round_trip(moved, i, texts[i]);
  }
  // A moved-from store is empty and takes new texts.
  TextStore source = copy;
  const TextStore taken = std::move(source);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.original_bytes(), 0u);
  append(source, "After Move");
  expect_round_trip(source, 0, "After Move");
  expect_round_trip(taken, 0, texts[0]);
  // The copy is independent: appending to one leaves the other as it was.
  moved.append("New", text::lower_with_offsets("New"));
  EXPECT_EQ(moved.size(), store.size() + 1);
  EXPECT_EQ(moved.original(store.size()), "New");
  expect_round_trip(store, store.size() - 1, texts.back());
}
