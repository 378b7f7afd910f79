// Tests of the query-side word helpers: Levenshtein distance, fuzzy matches, the vocabulary
// filter, rare-word IDFs and the numeric pass-key test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/seeded_hash.h"
#include "text/query_helpers.h"

namespace zir::text {
namespace {

struct DistanceCase {
  const char* a;
  const char* b;
  uint32_t distance;
};

TEST(Levenshtein, CountsUnicodeCharactersNotBytes) {
  const DistanceCase cases[] = {
      {"kitten", "sitting", 3}, {"flaw", "lawn", 2}, {"", "abc", 3},     {"abc", "", 3},
      {"", "", 0},              {"same", "same", 0}, {"\u00e9", "e", 1}, {"caf\u00e9", "cafe", 1},
      {"\u65e5\u672c", "\u65e5", 1}, {"ab", "ba", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(Levenshtein, BoundedDistanceAgreesBelowTheLimit) {
  const std::vector<std::string> words = {"receive", "recipe", "receve", "recieve", "r", "", "deceive", "recess",
                                          "receiver", "\u00e9cole"};
  for (const auto& a : words) {
    EditDistance dist(a);
    for (const auto& b : words) {
      const uint32_t full = levenshtein(a, b);
      for (uint32_t limit : {1u, 2u, 3u, 10u}) {
        EXPECT_EQ(dist.distance_below(b, limit), std::min(full, limit)) << a << " / " << b << " limit " << limit;
      }
    }
  }
}

TEST(FuzzyMatches, KeepsDistancesBelowThreeInSetOrder) {
  const StringSet bucket = {"receive", "recipe", "recess", "rockets", "receve"};
  const auto matches = fuzzy_matches("receve", bucket);
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (const auto& w : bucket) {  // the set's own order
    const uint32_t d = levenshtein("receve", w);
    if (d < 3) expected.emplace_back(w, d);
  }
  EXPECT_EQ(matches, expected);
  EXPECT_EQ(expected.size(), 4u);  // receive 1, recipe 2, recess 2, receve 0; rockets is farther
}

TEST(VocabularyFilter, DropsTheWordItselfAndUnknownCandidates) {
  const StringSet vocabulary = {"receive", "recipe", "receve"};
  const std::vector<std::string> candidates = {"recipe", "receve", "recess", "receive"};
  EXPECT_EQ(vocabulary_filter(candidates, "receve", vocabulary), (std::vector<std::string>{"recipe", "receive"}));
  EXPECT_TRUE(vocabulary_filter(candidates, "receve", StringSet{}).empty());
}

TEST(RareWordIdfs, KeepsIdfsFromOnePointFiveUp) {
  const StringMap<float> idf = {{"rare", 3.0f}, {"edge", 1.5f}, {"common", 1.2f}};
  const StringSet terms = {"rare", "edge", "common", "missing"};
  std::vector<float> expected;
  for (const auto& t : terms) {
    if (t == "rare") expected.push_back(3.0f);
    if (t == "edge") expected.push_back(1.5f);
  }
  EXPECT_EQ(rare_word_idfs(terms, idf), expected);
  EXPECT_TRUE(rare_word_idfs(terms, StringMap<float>{}).empty());
}

struct PasskeyCase {
  const char* word;
  bool expected;
};

TEST(IsNumericPasskey, AcceptsCodesAndRejectsDatesAmountsAndMeasures) {
  const PasskeyCase cases[] = {
      {"12345", true},
      {"0000012345", true},        // ten digits with leading zeros
      {"1234", false},             // too short
      {"12345678901", false},      // eleven digits
      {"2024-01-15", false},       // date with hyphens
      {"12,345", false},           // thousands comma
      {"$12345", false},           // amount
      {"\u20ac12345", false},      // euro sign
      {"\u00a312345", false},      // pound sign
      {"1/2/345", false},          // slash
      {"(12345)", false},          // brackets
      {"[12345]", false},
      {"12345\u00b1", false},      // maths signs
      {"12\u00d7345", false},
      {"12345th", false},          // ordinal
      {"12341st", false},
      {"500kg", false},            // unit
      {"123456mb", false},
      {"12345bln", false},
      {"abc12345", false},         // ASCII letters
      {"12345abc", false},
      {"12345\u00e9", true},       // a non-ASCII letter is neither digit nor ASCII letter
      {"12345.", true},            // punctuation is dropped before counting
      {"1234567890123456", false}, // cleaned word longer than 15 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_numeric_passkey(c.word), c.expected) << c.word;
}

}  // namespace
}  // namespace zir::text
