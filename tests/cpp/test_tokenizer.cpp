// Tokenizer library: broken descriptions and texts give errors (never crashes), truncation and
// special tokens, per-copy settings. Agreement with the reference library on real files is
// tested from Python (tests/python/test_tokenizer_oracle.py).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tokenizer/tokenizer.h"

namespace zir::tok {
namespace {

// A small WordPiece description; fragments are spliced in by the tests.
std::string wordpiece(const std::string& extra = "", const std::string& post = "null",
                      const std::string& vocab = R"({"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "a": 3, "b": 4, "##b": 5, "ab": 6})") {
  // The description is built by plain concatenation, so extra must be zero or more comma-separated
  // added-token objects, post a JSON value such as kBert or null, and vocab a JSON object. The
  // default vocabulary holds ids 0 to 6: [UNK] is 0, [CLS] 1, [SEP] 2 and the whole piece ab is 6.
  return R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [)" + extra +
         R"(], "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"},
         "post_processor": )" + post + R"(, "decoder": null,
         "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                   "max_input_chars_per_word": 100, "vocab": )" + vocab + "}}";
}

// [CLS] id 1 and [SEP] id 2 match the default vocabulary, so with special tokens on, every
// encoding starts with 1 and ends with 2.
const std::string kBert = R"({"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]})";

// One description that from_json must reject. The name labels the failure message and, through the
// generator below, becomes the test name.
struct BrokenCase {
  const char* name;
  std::string json;
};

class BrokenDescription : public ::testing::TestWithParam<BrokenCase> {};

// A broken description must give a failed result with a non-empty message, never a usable
// tokenizer.
TEST_P(BrokenDescription, IsAnErrorValue) {
  auto t = Tokenizer::from_json(GetParam().json);
  ASSERT_FALSE(t.ok()) << GetParam().name;
  EXPECT_FALSE(t.error().message.empty());
}

// Only the model object varies between the cases that use this; normalizer and pre-tokenizer are
// null.
std::string model_only(const std::string& model) {
  return R"({"version": "1.0", "normalizer": null, "pre_tokenizer": null, "model": )" + model + "}";
}

// Wraps a Lowercase normalizer in depth layers of Sequence. The tests expect depth 8 to load and
// depth 40 to fail, so the nesting limit lies between them.
std::string nested_normalizers(int depth) {
  std::string s = R"({"type": "Lowercase"})";
  for (int i = 0; i < depth; ++i) s = R"({"type": "Sequence", "normalizers": [)" + s + "]}";
  return R"({"normalizer": )" + s + R"(, "model": {"type": "WordLevel", "vocab": {}, "unk_token": "<unk>"}})";
}

// The cases cover malformed JSON, missing or unknown parts, ids and numbers out of range or of the
// wrong type, inconsistent merges, templates and processors, and excess nesting.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenDescription,
    ::testing::Values(
        BrokenCase{"empty", ""}, BrokenCase{"truncated", wordpiece().substr(0, 120)}, BrokenCase{"array", "[1, 2]"},
        BrokenCase{"not UTF-8", std::string("{\"model\": {\"type\": \"WordLevel\", \"vocab\": {\"\xff\": 0}}}")},
        BrokenCase{"no model", R"({"normalizer": null})"},
        BrokenCase{"unknown model", model_only(R"({"type": "Magic"})")},
        BrokenCase{"unknown normalizer", R"({"normalizer": {"type": "Shout"}, "model": {"type": "WordLevel", "vocab": {}}})"},
        BrokenCase{"bad regex", R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(unclosed"}, "behavior": "Isolated"},
                   "model": {"type": "WordLevel", "vocab": {}}})"},
        BrokenCase{"bad behavior", R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "x"}, "behavior": "Sideways"},
                   "model": {"type": "WordLevel", "vocab": {}}})"},
        BrokenCase{"negative id", model_only(R"({"type": "WordLevel", "vocab": {"a": -1}})")},
        BrokenCase{"huge id", model_only(R"({"type": "WordLevel", "vocab": {"a": 4000000000}})")},
        BrokenCase{"id far beyond vocabulary", model_only(R"({"type": "BPE", "vocab": {"a": 123456789}, "merges": []})")},
        BrokenCase{"string id", model_only(R"({"type": "WordPiece", "vocab": {"a": "1"}})")},
        BrokenCase{"merge of unknown token", model_only(R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a c"]})")},
        BrokenCase{"merge result missing", model_only(R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": [["a", "b"]]})")},
        BrokenCase{"merge with three parts", model_only(R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a a a"]})")},
        BrokenCase{"merge shorter than prefix", model_only(R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2},
                   "continuing_subword_prefix": "##", "merges": ["a b"]})")},
        BrokenCase{"dropout out of range", model_only(R"({"type": "BPE", "vocab": {}, "merges": [], "dropout": 2.0})")},
        BrokenCase{"empty unigram", model_only(R"({"type": "Unigram", "vocab": [], "unk_id": null})")},
        BrokenCase{"unigram unk outside", model_only(R"({"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": 3})")},
        BrokenCase{"unigram entry", model_only(R"({"type": "Unigram", "vocab": [["a"]], "unk_id": null})")},
        BrokenCase{"template without its token", wordpiece("", R"({"type": "TemplateProcessing",
                   "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                   "special_tokens": {}})")},
        BrokenCase{"bert processing shape", wordpiece("", R"({"type": "BertProcessing", "sep": "[SEP]", "cls": ["[CLS]", 1]})")},
        BrokenCase{"metaspace replacement", R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "ab"},
                   "model": {"type": "WordLevel", "vocab": {}}})"},
        BrokenCase{"added token without content", wordpiece(R"({"id": 9, "special": true})")},
        BrokenCase{"flag of wrong type", wordpiece(R"({"id": 9, "content": "x", "lstrip": "yes"})")},
        BrokenCase{"nested too deeply", nested_normalizers(40)},
        BrokenCase{"number out of range", model_only(R"({"type": "Unigram", "vocab": [["a", 1e999]], "unk_id": null})")}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'; for example, "not UTF-8" becomes not_UTF_8.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Tokenizer, ReasonableNestingIsAccepted) { EXPECT_TRUE(Tokenizer::from_json(nested_normalizers(8)).ok()); }

TEST(Tokenizer, MissingFileIsAnError) {
  auto t = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(t.ok());
  // The error message must name the path that could not be opened.
  EXPECT_NE(t.error().message.find("/nonexistent/dir/tokenizer.json"), std::string::npos);
}

TEST(Tokenizer, InvalidUtf8TextIsAnError) {
  auto t = Tokenizer::from_json(wordpiece());
  ASSERT_TRUE(t.ok()) << t.error().message;
  // Each string is ill-formed UTF-8: a stray 0xFF byte, a lead byte with no continuation, an
  // encoded surrogate and an overlong slash.
  for (std::string bad : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf")})
    EXPECT_FALSE(t->encode(bad, true).ok());
}

TEST(Tokenizer, MissingUnknownTokenIsAnEncodingError) {
  // The vocabulary holds only a, so there is no [UNK] to fall back on. Known pieces still encode,
  // but zzz has no piece and must make the encode fail.
  auto t = Tokenizer::from_json(wordpiece("", "null", R"({"a": 0})"));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->encode("a a", false).ok());
  EXPECT_FALSE(t->encode("a zzz", false).ok());
}

TEST(Tokenizer, SpecialTokensIdsAndTokens) {
  auto t = Tokenizer::from_json(wordpiece("", kBert));
  ASSERT_TRUE(t.ok()) << t.error().message;
  // Worked case: AB is lower-cased to ab, a whole vocabulary entry (6); a is 3. The comma and zz
  // each have no piece and become [UNK] 0, and BertProcessing wraps them all in 1 and 2.
  auto e = t->encode("AB a, zz", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{1, 6, 3, 0, 0, 2}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "ab", "a", "[UNK]", "[UNK]", "[SEP]"}));
  // Without special tokens only the 1 and 2 go away, and with_tokens false leaves the token
  // strings empty.
  auto plain = t->encode("AB a, zz", false, /*with_tokens=*/false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ids, (std::vector<uint32_t>{6, 3, 0, 0}));
  EXPECT_TRUE(plain->tokens.empty());
}

TEST(Tokenizer, TruncationCountsSpecialTokensAndBelongsToEachCopy) {
  auto t = Tokenizer::from_json(wordpiece("", kBert));
  ASSERT_TRUE(t.ok());
  // The copy is taken before set_truncation. The later whole encode shows the copy has no limit,
  // so the setting belongs to each Tokenizer object.
  Tokenizer copy = *t;
  t->set_truncation(4);
  auto cut = t->encode("a b a b a b", true);
  ASSERT_TRUE(cut.ok());
  // A limit of 4 with special tokens leaves two places for text after [CLS] and [SEP], so only a
  // and b (3, 4) are kept. Without special tokens, all four places hold text: 3 4 3 4.
  EXPECT_EQ(cut->ids, (std::vector<uint32_t>{1, 3, 4, 2}));
  EXPECT_EQ(cut->tokens.size(), 4u);
  auto cut_plain = t->encode("a b a b a b", false);
  ASSERT_TRUE(cut_plain.ok());
  EXPECT_EQ(cut_plain->ids, (std::vector<uint32_t>{3, 4, 3, 4}));
  auto whole = copy.encode("a b a b a b", true);
  ASSERT_TRUE(whole.ok());
  // Eight ids: six text pieces plus the two special tokens.
  EXPECT_EQ(whole->ids.size(), 8u);
  // A limit below the special tokens keeps only them.
  t->set_truncation(1);
  auto tiny = t->encode("a b", true);
  ASSERT_TRUE(tiny.ok());
  // Limit 1 is below the two special tokens, yet both stay and all text is dropped.
  EXPECT_EQ(tiny->ids, (std::vector<uint32_t>{1, 2}));
  t->set_truncation(std::nullopt);
  // Clearing the limit with nullopt brings back all eight ids.
  EXPECT_EQ(t->encode("a b a b a b", true)->ids.size(), 8u);
}

TEST(Tokenizer, DescriptionTruncationIsKeptIncludingDirection) {
  std::string json = wordpiece("", kBert);
  // The 18 characters are exactly "truncation": null. They are replaced by a left-side limit of 4.
  json.replace(json.find(R"("truncation": null)"), 18,
               R"("truncation": {"max_length": 4, "strategy": "LongestFirst", "stride": 0, "direction": "Left"})");
  auto t = Tokenizer::from_json(json);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->truncation(), std::optional<size_t>(4));
  // Cutting from the left keeps the end of a b ab b: of the pieces 3 4 6 4, only ab and b (6, 4)
  // stay between 1 and 2.
  EXPECT_EQ(t->encode("a b ab b", true)->ids, (std::vector<uint32_t>{1, 6, 4, 2}));
  t->set_truncation(4);  // our own setting cuts on the right
  // Cutting from the right keeps the first two pieces, a and b, instead.
  EXPECT_EQ(t->encode("a b ab b", true)->ids, (std::vector<uint32_t>{1, 3, 4, 2}));
}

TEST(Tokenizer, AddedTokensGetIdsAfterTheVocabulary) {
  auto t = Tokenizer::from_json(wordpiece(
      R"({"id": 500, "content": "<x>", "special": true, "normalized": false},
         {"id": 501, "content": "[SEP]", "special": true, "normalized": false},
         {"id": 9, "content": "<y>", "special": false, "normalized": false})"));
  ASSERT_TRUE(t.ok()) << t.error().message;
  // Seven vocabulary entries plus the new contents <x> and <y> make 9. The ids 500 and 9 given in
  // the description are not used; new added tokens take the next free ids in listed order, 7 and
  // 8, while [SEP] keeps its vocabulary id 2.
  EXPECT_EQ(t->vocab_size(), 9u);
  EXPECT_EQ(t->token_to_id("<x>"), std::optional<uint32_t>(7));
  EXPECT_EQ(t->token_to_id("<y>"), std::optional<uint32_t>(8));
  EXPECT_EQ(t->token_to_id("[SEP]"), std::optional<uint32_t>(2));
  EXPECT_EQ(t->token_to_id("ab"), std::optional<uint32_t>(6));
  EXPECT_EQ(t->token_to_id("nope"), std::nullopt);
  // Added tokens are matched inside the text with no spaces around them, so a<x>b<y>[SEP] splits
  // into five tokens.
  auto e = t->encode("a<x>b<y>[SEP]", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{3, 7, 4, 8, 2}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"a", "<x>", "b", "<y>", "[SEP]"}));
}

TEST(Tokenizer, EmptyAndBlankTexts) {
  auto t = Tokenizer::from_json(wordpiece("", kBert));
  ASSERT_TRUE(t.ok());
  // None of these texts yields a piece, so with special tokens only [CLS] and [SEP] remain, and
  // without them the ids are empty.
  for (const char* text : {"", "   ", "\t\n", "\x01\x02"}) {
    auto e = t->encode(text, true);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->ids, (std::vector<uint32_t>{1, 2})) << text;
    EXPECT_TRUE(t->encode(text, false)->ids.empty());
  }
}

TEST(Tokenizer, CopiesAreUsableFromManyThreads) {
  auto t = Tokenizer::from_json(wordpiece("", kBert));
  ASSERT_TRUE(t.ok());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    // Each thread captures its own copy by value, so no Tokenizer object is shared. A wrong result
    // is counted in an atomic rather than asserted inside the thread; the expected ids are ab 6, b
    // 4, a 3 and zz 0 between 1 and 2.
    threads.emplace_back([&, copy = *t] {
      for (int i = 0; i < 2000; ++i)
        if (copy.encode("ab b a zz", true)->ids != std::vector<uint32_t>{1, 6, 4, 3, 0, 2}) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zir::tok
