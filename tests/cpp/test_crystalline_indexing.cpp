// Unit tests of the crystalline index with a tokenizer (the document and query token filters,
// the token tree across re-indexing and streaming, the key-value candidates) and of the indexing
// method bodies: embeddings from strided arrays, tag removal, the length cap and passage windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crystalline/crystalline_index.h"
#include "engine/indexing.h"
#include "text/unicode.h"

using namespace zir;

namespace {

// A word-level tokenizer whose vocabulary holds the awkward token strings of the filters.
constexpr const char* kTokenizerJson = R"({
  "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
  "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null,
  "decoder": null,
  "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {
    "[UNK]": 100, "low": 5, "excl": 101, "##": 1001, "a##b": 1003, "alpha": 1004, "beta": 1005,
    "###": 1006, "#x#": 1007, "gamma": 1008, "colour:": 1009, "blue": 1010, "\u00e9t\u00e9": 1011}}
})";

// A byte-level BPE tokenizer: a lone blank becomes the token string "\u0120".
constexpr const char* kByteLevelJson = R"({
  "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": null, "decoder": null,
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
    "vocab": {"a": 1020, "b": 1021, "\u0120": 1002, "\u0120b": 1022},
    "merges": ["\u0120 b"]}
})";

TokenizerHandle make_tokenizer(const char* json) {
  auto tok = tok::Tokenizer::from_json(json);
  EXPECT_TRUE(tok.ok()) << (tok.ok() ? "" : tok.error().message);
  if (!tok.ok()) return nullptr;
  tok->set_truncation(std::nullopt);
  return std::make_shared<const tok::Tokenizer>(std::move(*tok));
}

TokenizerHandle test_tokenizer() { return make_tokenizer(kTokenizerJson); }

std::set<uint32_t> as_set(const IntSet<uint32_t>& s) { return {s.begin(), s.end()}; }
// The ids of the documents a token-tree set holds.
std::set<std::string> docs_of(const CrystallineIndex& idx, const Roaring& s) {
  std::set<std::string> out;
  for (uint32_t d : s) out.insert(idx.doc_name(d));
  return out;
}

}  // namespace

TEST(CrystallineTokens, DocumentAndQueryFilters) {
  CrystallineIndex idx(test_tokenizer());
  ASSERT_TRUE(idx.tokenizer);
  const std::string text = "ALPHA ## a##b low excl ### #x# beta unknownword alpha";
  // Kept in order with repeats: "##" leaves nothing once "##" is removed, "###" leaves "#" and
  // "#x#" has no "##" at all; low and excluded ids never count.
  EXPECT_EQ(idx.tokenize_document(text), (std::vector<uint32_t>{1004, 1003, 1006, 1007, 1005, 1004}));
  // The query filter reads no token strings.
  EXPECT_EQ(as_set(idx.query_token_ids(text)), (std::set<uint32_t>{1001, 1003, 1004, 1005, 1006, 1007}));
  EXPECT_TRUE(idx.query_token_ids("low excl").empty());
  EXPECT_TRUE(idx.tokenize_document("").empty());

  CrystallineIndex bytes(make_tokenizer(kByteLevelJson));
  ASSERT_TRUE(bytes.tokenizer);
  // "a", "\u0120" (the lone blank: nothing left after removing it), "\u0120b" (leaves "b").
  EXPECT_EQ(bytes.tokenize_document("A  B"), (std::vector<uint32_t>{1020, 1022}));
  EXPECT_EQ(as_set(bytes.query_token_ids("A  B")), (std::set<uint32_t>{1020, 1002, 1022}));
}

TEST(CrystallineTokens, ReindexAndStreamReplaceTokens) {
  CrystallineIndex idx(test_tokenizer());
  idx.index_document("d", "alpha beta");
  idx.index_document("e", "alpha");
  EXPECT_EQ(idx.art.key_count(), 2u);
  idx.index_document("d", "gamma");
  EXPECT_EQ(docs_of(idx, idx.art.get(1004)), std::set<std::string>{"e"});
  EXPECT_TRUE(idx.art.get(1005).isEmpty());
  EXPECT_EQ(docs_of(idx, idx.art.get(1008)), std::set<std::string>{"d"});
  // The word index still remembers d under the words of its first text.
  EXPECT_EQ(idx.word_docs("beta"), std::vector<std::string>{"d"});

  auto counts = idx.stream_document("d", "beta beta alpha", 5);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->tokens, 2u);  // chunks "beta ", "beta ", "alpha": gamma's posting is gone
  EXPECT_TRUE(idx.art.get(1008).isEmpty());
  EXPECT_EQ(docs_of(idx, idx.art.get(1004)), (std::set<std::string>{"d", "e"}));
  idx.index_document("d", "gamma");  // removes what the stream recorded
  EXPECT_EQ(docs_of(idx, idx.art.get(1004)), std::set<std::string>{"e"});
  EXPECT_EQ(idx.doc_ids, (std::vector<std::string>{"d", "e"}));

  idx.index_document("e", "");
  idx.index_document("d", "");
  EXPECT_EQ(idx.art.key_count(), 0u);
  EXPECT_TRUE(idx.art.root().children.empty());
}

TEST(CrystallineTokens, KeyValueNeedsEveryKeyToken) {
  CrystallineIndex idx(test_tokenizer());
  idx.index_document("one", "colour: blue");
  idx.index_document("two", "blue colour: \xC3\xA9t\xC3\xA9");
  idx.index_document("three", "colour: gamma");
  // Both key tokens are in one and two, the phrase only in one, where nothing follows it.
  auto hits = idx.search_kv("colour: blue", 0);
  EXPECT_TRUE(hits.empty());
  hits = idx.search_kv("colour:", 0);
  std::set<std::pair<std::string, std::string>> got(hits.begin(), hits.end());
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"blue", "one"}, {"\xC3\xA9t\xC3\xA9", "two"}, {"gamma", "three"}}));
  EXPECT_TRUE(idx.search_kv("low", 0).empty());
}

TEST(IndexingBodies, EmbeddingFromStridedArray) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::nullopt);
  // A 2 x 3 matrix stored column-major: rows are read across the columns.
  const float storage[6] = {1, 4, 2, 5, 3, 6};
  Float32MatrixView view{reinterpret_cast<const unsigned char*>(storage), 2, 3, 4, 8};
  index_document(engine, "d", "text", view);
  EXPECT_EQ(engine.crystalline.embeddings.at("d"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  Float32MatrixView empty{reinterpret_cast<const unsigned char*>(storage), 0, 384, 1536, 4};
  index_document(engine, "e", "text", empty);
  EXPECT_TRUE(engine.crystalline.embeddings.at("e").empty());
  EXPECT_EQ(engine.doc_ids, (std::vector<std::string>{"d", "e"}));

  auto refused = stream_index(engine, "s", "text", 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  EXPECT_FALSE(engine.crystalline.has_document("s"));
}

TEST(IndexingBodies, RemoveTags) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>c", "a c"},       {"<>x<", "<>x<"},     {"<a<b>c", " c"},          {"x<y\n>z", "x z"},
      {"<<>>", " >"},         {"no tags", "no tags"}, {"\xC3\xA9<i>\xC3\xA9", "\xC3\xA9 \xC3\xA9"},
      {"a<b>c<d", "a c<d"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_tags(c.in), c.out) << c.in;
}

TEST(IndexingBodies, LengthCap) {
  EXPECT_EQ(cap_text_length("short", 10), "short");
  std::string letters(100000, 'a');
  EXPECT_EQ(cap_text_length(letters, 80000).size(), 80003u);
  // Ranges: [0,2) [2,4) [6,8) [8,10) of "0123456789" (q 2, e 1, m 7).
  EXPECT_EQ(cap_text_length("0123456789", 9), "01 23 67 89");
  // Two-byte characters with odd range ends: every end moves back to a character start.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
  const std::string capped = cap_text_length(accents, 101);
  EXPECT_EQ(text::lossy_utf8(capped), capped);  // well-formed: no character was split
  EXPECT_LE(capped.size(), 104u);
}

TEST(IndexingBodies, PassageWindows) {
  EXPECT_EQ(passage_windows(std::string(5000, 'x'), 2000, 1000, 80000)->size(), 5u);
  EXPECT_EQ(passage_windows("", 2000, 1000, 80000), std::vector<std::string>{""});
  EXPECT_EQ(passage_windows("  tiny  ", 2000, 1000, 80000), std::vector<std::string>{"  tiny  "});
  EXPECT_EQ(passage_windows("  tiny  ", 3, 1000, 80000), std::vector<std::string>{"  t"});
  // stride 0: the first min(max_chars, 2000) characters.
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x98\x80";
  auto one = passage_windows(emoji, 2000, 0, 80000).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text::code_point_count(one[0]), 2000u);
  EXPECT_EQ(text::code_point_count(passage_windows(emoji, 0, 5, 7)->at(0)), 7u);
  // Windows cut inside characters decode lossily; trimming uses White_Space only.
  auto cut = passage_windows(emoji, 150, 150, 80000).value();
  ASSERT_FALSE(cut.empty());
  for (const auto& p : cut) EXPECT_EQ(text::lossy_utf8(p), p);
  EXPECT_EQ(passage_windows(std::string(300, 'y'), 100, UINT64_MAX, 80000)->size(), 1u);
}
