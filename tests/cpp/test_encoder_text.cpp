// Text-side helpers of the encoder: fallback token ids, the token estimate, super-chunk windows
// and Matryoshka truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/forward.h"
#include "model/long_text.h"

namespace zir {
namespace {

std::string words(size_t n, const std::string& w = "w") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

// Independent hash of one lower-case ASCII word, as the fallback defines it.
uint32_t word_id(const std::string& lower) {
  uint64_t h = 0;
  for (unsigned char c : lower) h = h * 31 + c;
  return static_cast<uint32_t>(h % 29522) + 1000;
}

TEST(FallbackTokenIds, KnownTexts) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(fallback_token_ids(""), (V{101, 102}));
  EXPECT_EQ(fallback_token_ids(" \t\n\u3000"), (V{101, 102}));
  EXPECT_EQ(fallback_token_ids("abc"), (V{101, 8788, 102}));
  EXPECT_EQ(fallback_token_ids("ABC"), (V{101, 8788, 102}));
  EXPECT_EQ(fallback_token_ids(" \tabc\r\n"), (V{101, 8788, 102}));
  EXPECT_EQ(fallback_token_ids("a"), (V{101, 1097, 102}));
  EXPECT_EQ(fallback_token_ids("Hello, World"), (V{101, word_id("hello,"), word_id("world"), 102}));
  // Full lower-casing with the final sigma: "ΟΔΟΣ" hashes as "οδος" with a final ς.
  EXPECT_EQ(fallback_token_ids("ΟΔΟΣ"), (V{101, word_id("οδος"), 102}));
  auto many = fallback_token_ids(words(600));
  ASSERT_EQ(many.size(), 512u);
  EXPECT_EQ(many.front(), 101u);
  EXPECT_EQ(many.back(), 102u);
}

TEST(EstimateTokens, WordsTimesOnePointThree) {
  const std::pair<size_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 13}, {394, 512}, {395, 513}};
  for (auto [n, want] : cases) EXPECT_EQ(estimate_tokens(words(n)), want) << n;
  EXPECT_EQ(estimate_tokens("  \n\t "), 0u);
  EXPECT_EQ(estimate_tokens("a\u00a0b\u2003c"), 3u);  // no-break and em spaces are White_Space
}

TEST(SuperChunkWindows, StartsEvery256Characters) {
  const std::string chunk(600, 'x');
  auto w = super_chunk_windows(chunk);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].size(), 512u);
  EXPECT_EQ(w[1].size(), 344u);
  EXPECT_EQ(w[2].size(), 88u);

  // Characters, not bytes: 300 two-byte characters give windows of 300 and 44 characters.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  auto ww = super_chunk_windows(wide);
  ASSERT_EQ(ww.size(), 2u);
  EXPECT_EQ(ww[0].size(), 600u);
  EXPECT_EQ(ww[1].size(), 88u);

  // A window whose trimmed text is 49 bytes or less is dropped; with none left, the whole chunk.
  const std::string blanks(700, ' ');
  EXPECT_EQ(super_chunk_windows(blanks), std::vector<std::string>{blanks});
  const std::string tail = std::string(300, 'y') + std::string(250, ' ');
  auto tw = super_chunk_windows(tail);
  ASSERT_EQ(tw.size(), 1u);  // the window at 256 trims to 44 bytes, the one at 512 to none
  EXPECT_EQ(tw[0], tail.substr(0, 512));
}

TEST(MatryoshkaTruncate, CutsRenormalisesAndRefuses) {
  std::vector<std::vector<float>> rows = {std::vector<float>(384, 0.0f), std::vector<float>(384, 2.0f)};
  auto cut = matryoshka_truncate(rows, 128);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ((*cut)[0].size(), 128u);
  for (float v : (*cut)[0]) EXPECT_EQ(v, 0.0f);
  for (float v : (*cut)[1]) EXPECT_NEAR(v, 1.0f / std::sqrt(128.0f), 1e-6);

  std::vector<std::vector<float>> odd = {{1.0f, 2.0f, 3.0f}};
  auto same = matryoshka_truncate(odd, 384);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, odd);

  for (uint64_t dim : {0ull, 100ull, 383ull, 385ull, 512ull}) {
    auto bad = matryoshka_truncate(rows, dim);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::Value);
    EXPECT_EQ(bad.error().message, "Invalid dimension: " + std::to_string(dim) + ". Valid: 64, 128, 256, 384");
  }
  auto narrow = matryoshka_truncate(odd, 64);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().kind, ErrorKind::Value);
}

TEST(EmbedPacked, RefusesIdsAndLengthsTheTablesDoNotHold) {
  // The checks run before any layer, so a model with only its embedding tables suffices.
  DeltaNetModel m;
  m.embeddings.word_embeddings.weight = Tensor::zeros({kVocabSize, kHiddenSize});
  m.embeddings.position_embeddings.weight = Tensor::zeros({kMaxPositions, kHiddenSize});
  auto bad_id = embed_packed(m, {PackedSequence{{101, 40000, 102}, 3}}, true);
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().message, "Embeddings error: token id 40000 is out of range for the 30522 rows of word_embeddings");
  auto too_long = embed_packed(m, {PackedSequence{std::vector<uint32_t>(513, 5), 513}}, true);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "Embeddings error: sequence of 513 steps exceeds the 512 position embeddings");
  // Sequences without real steps pool to zeros without running a layer.
  auto empty = embed_packed(m, {PackedSequence{{}, 0}, PackedSequence{{101, 102}, 0}}, true);
  ASSERT_TRUE(empty.ok());
  for (const auto& row : *empty) EXPECT_EQ(row, std::vector<float>(kHiddenSize, 0.0f));
}

TEST(FormatMessage, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format_message(forward_errors::kLayer, {"3", "boom"}), "DeltaNet layer 3 error: boom");
  EXPECT_EQ(format_message("Encode error: {}", {"x {} y"}), "Encode error: x {} y");
}

}  // namespace
}  // namespace zir
