// Unit tests of the crystalline index's text side without a tokenizer: indexing and re-indexing,
// the word index and IDF refresh, embeddings, clear and clone, and the word-based context search
// with non-ASCII texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "crystalline/crystalline_index.h"

using zir::CrystallineIndex;
using zir::CrystallineRoute;

namespace {

// Turns any iterable of strings into a std::set, so the checks below compare membership and ignore
// the order and container type that word_docs and the soundex index return.
template <class Set>
std::set<std::string> as_set(const Set& s) {
  return {s.begin(), s.end()};
}

}  // namespace

// create(nullptr) builds an index with no tokenizer; these values are the defaults that
// ClearKeepsSettings later changes and expects clear to keep.
TEST(CrystallineIndex, InitialValues) {
  CrystallineIndex idx = CrystallineIndex::create(nullptr);
  EXPECT_FALSE(idx.tokenizer);
  EXPECT_EQ(idx.excluded_token_ids.size(), 5u);
  for (uint32_t id : {0u, 100u, 101u, 102u, 103u}) EXPECT_TRUE(idx.excluded_token_ids.count(id));
  EXPECT_EQ(idx.corpus_mean, std::vector<float>(384, 0.0f));
  EXPECT_EQ(idx.dim, 384u);
  EXPECT_EQ(idx.code_bytes, 48u);
  EXPECT_EQ(idx.code_stride, 48u);
  EXPECT_EQ(idx.candidate_limit, 100u);
  EXPECT_EQ(idx.min_token_id, 1000u);
  EXPECT_FLOAT_EQ(idx.view16_scale, 0.2f);
  EXPECT_FLOAT_EQ(idx.semantic_weight, 0.6f);
  EXPECT_FLOAT_EQ(idx.lexical_weight, 0.4f);
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_FALSE(idx.view16_enabled);
  EXPECT_FALSE(idx.quantized);
  EXPECT_EQ(idx.force_route, CrystallineRoute::None);
  EXPECT_EQ(idx.art.key_count(), 0u);
}

// idf_dirty is cleared first, so the later true shows that index_document marks it dirty even for
// an empty id with empty text; word_counts then gives an empty map rather than null.
TEST(CrystallineIndex, EmptyTextIsIndexed) {
  CrystallineIndex idx;
  idx.idf_dirty = false;
  idx.index_document("", "");
  EXPECT_TRUE(idx.has_document(""));
  EXPECT_EQ(idx.get_document(""), std::optional<std::string>(""));
  EXPECT_EQ(idx.doc_ids, std::vector<std::string>{""});
  ASSERT_NE(idx.word_counts(""), nullptr);
  EXPECT_TRUE(idx.word_counts("")->empty());
  EXPECT_EQ(idx.token_bitmap(""), nullptr);  // no tokens recorded: no bitmap kept
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_EQ(idx.num_docs, 1u);
}

// Re-indexing doc-a adds a third text_store entry instead of replacing one, while num_docs stays 2
// and doc_ids keeps first-seen order. The inverted index keeps words of the old text ("gamma"),
// but word_counts holds only the latest text, so alpha counts 0 and beta counts 2.
TEST(CrystallineIndex, ReindexKeepsOldWordsAndAppendsText) {
  CrystallineIndex idx;
  idx.index_document("doc-a", "Alpha beta gamma");
  idx.index_document("doc-b", "beta");
  idx.index_document("doc-a", "beta delta beta");
  EXPECT_EQ(idx.text_store.size(), 3u);
  EXPECT_EQ(idx.doc_ids, (std::vector<std::string>{"doc-a", "doc-b"}));
  EXPECT_EQ(idx.num_docs, 2u);
  EXPECT_EQ(idx.get_document("doc-a"), std::optional<std::string>("beta delta beta"));
  EXPECT_EQ(as_set(idx.word_docs("alpha")), std::set<std::string>{"doc-a"});
  EXPECT_EQ(as_set(idx.word_docs("beta")), (std::set<std::string>{"doc-a", "doc-b"}));
  EXPECT_EQ(idx.word_docs("beta").size(), 2u);  // one entry per document, re-indexing included
  EXPECT_TRUE(idx.inverted_index.contains("gamma"));  // the vocabulary keeps words of earlier texts
  ASSERT_NE(idx.word_counts("doc-a"), nullptr);
  EXPECT_EQ(idx.word_counts("doc-a")->size(), 2u);
  EXPECT_EQ(idx.word_count("doc-a", "beta"), 2u);
  EXPECT_EQ(idx.word_count("doc-a", "delta"), 1u);
  EXPECT_EQ(idx.word_count("doc-a", "alpha"), 0u);  // only the earlier text had it
  EXPECT_EQ(idx.word_count("doc-b", "beta"), 1u);
  EXPECT_EQ(idx.word_count("doc-c", "beta"), 0u);
}

TEST(CrystallineIndex, NulAndAllPlanesSurvive) {
  CrystallineIndex idx;
  // The explicit length 4 keeps the embedded NUL, which a C string would cut off; the index then
  // finds "a" and "b" as separate words.
  std::string text("a\0b ", 4);
  for (char32_t c : {U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U00020000', U'\U000E0041', U'\U0010FFFD'})
    zir::text::append_utf8(text, c);
  text += " Z\xC4\xB0";
  idx.index_document("x", text);
  EXPECT_EQ(idx.get_document("x"), std::optional<std::string>(text));
  EXPECT_TRUE(idx.inverted_index.count("a"));
  EXPECT_TRUE(idx.inverted_index.count("b"));
  // Lower-casing U+0130 gives i plus a combining dot above, so "ZI-dot" (3 bytes) becomes the
  // 4-byte word "zi\xCC\x87".
  EXPECT_TRUE(idx.inverted_index.count("zi\xCC\x87"));
}

// Membership is kept apart from the doc_ids vector: an id pushed by hand is not reported by
// has_document, and indexing it neither duplicates the entry nor fails to re-add it after the
// vector is emptied.
TEST(CrystallineIndex, DocIdsAppendedElsewhereAreSeen) {
  CrystallineIndex idx;
  idx.doc_ids.push_back("batch");  // as the batch loader does
  idx.index_document("batch", "text");
  EXPECT_EQ(idx.doc_ids, std::vector<std::string>{"batch"});
  EXPECT_FALSE(idx.has_document("other"));
  idx.doc_ids.push_back("only-batch");
  EXPECT_FALSE(idx.has_document("only-batch"));
  idx.doc_ids.clear();  // emptied elsewhere
  idx.index_document("batch", "again");
  EXPECT_EQ(idx.doc_ids, std::vector<std::string>{"batch"});
}

TEST(CrystallineIndex, LoadIdf) {
  CrystallineIndex idx;
  // Names are lower-cased and paired with values by position, so "baz" has no value and is
  // dropped; the second call overwrites foo and ignores the surplus 4.0.
  idx.load_idf({"Foo", "BAR", "baz"}, {1.0f, 2.0f});
  EXPECT_EQ(idx.idf.size(), 2u);
  EXPECT_FLOAT_EQ(idx.idf.at("foo"), 1.0f);
  EXPECT_FLOAT_EQ(idx.idf.at("bar"), 2.0f);
  idx.load_idf({"foo"}, {3.0f, 4.0f});
  EXPECT_FLOAT_EQ(idx.idf.at("foo"), 3.0f);
}

// The expected values fit idf = ln((N+1)/(df+1)) + 1: zeta with df 1 of N 3 gives ln(4/2)+1 =
// 1.693; common with df 3 gives ln(4/4)+1 = 1; a single word in a single document gives ln(2/2)+1
// = 1.
TEST(CrystallineIndex, RefreshIdf) {
  CrystallineIndex idx;
  idx.refresh_idf();
  EXPECT_TRUE(idx.idf_dirty);  // nothing indexed: unchanged
  idx.index_document("1", "zeta of ai x_y_ common");
  idx.index_document("2", "common alpha_ words");
  idx.index_document("3", "common alpha");
  idx.refresh_idf();
  EXPECT_FALSE(idx.idf_dirty);
  EXPECT_FLOAT_EQ(idx.text_idf.at("zeta"), 1.6931472f);
  EXPECT_FLOAT_EQ(idx.text_idf.at("common"), 1.0f);
  // Words of two letters ("of", "ai") get no IDF, and a trailing underscore is stripped, so "x_y_"
  // is stored as "x_y".
  EXPECT_FALSE(idx.text_idf.count("of"));
  EXPECT_FALSE(idx.text_idf.count("ai"));
  EXPECT_TRUE(idx.text_idf.count("x_y"));
  EXPECT_FALSE(idx.text_idf.count("x_y_"));
  // 'alpha_' and 'alpha' merge: df 2 of 3.
  EXPECT_FLOAT_EQ(idx.text_idf.at("alpha"), std::log(4.0f / 3.0f) + 1.0f);
  // Each kept word is also filed under its Soundex code (zeta under Z300, alpha under A410).
  EXPECT_EQ(as_set(idx.text_soundex_index.at("Z300")), std::set<std::string>{"zeta"});
  EXPECT_TRUE(idx.text_soundex_index.at("A410").count("alpha"));

  const uint64_t gen = idx.generation;
  // A refresh on a clean index leaves generation alone, so caches keyed on it stay valid.
  idx.refresh_idf();  // clean: no change
  EXPECT_EQ(idx.generation, gen);

  CrystallineIndex single;
  single.index_document("only", "word");
  single.refresh_idf();
  EXPECT_FLOAT_EQ(single.text_idf.at("word"), 1.0f);

  CrystallineIndex short_words;
  // Every word here is too short, so text_idf stays empty, yet the refresh still clears idf_dirty.
  short_words.index_document("d", "a an of");
  short_words.refresh_idf();
  EXPECT_FALSE(short_words.idf_dirty);
  EXPECT_TRUE(short_words.text_idf.empty());
}

// A second set_doc_embedding replaces the first, and an empty passage list erases the entry; for
// an unknown id it adds none.
TEST(CrystallineIndex, Embeddings) {
  CrystallineIndex idx;
  idx.set_doc_embedding("d", {1.0f, 2.0f});
  idx.set_doc_embedding("d", {3.0f});
  EXPECT_EQ(idx.embeddings.at("d"), std::vector<float>{3.0f});
  idx.set_passage_embeddings("d", {{1.0f}, {2.0f}});
  EXPECT_EQ(idx.passage_embeddings.at("d").size(), 2u);
  idx.set_passage_embeddings("d", {});
  EXPECT_FALSE(idx.passage_embeddings.count("d"));
  idx.set_passage_embeddings("never", {});
  EXPECT_TRUE(idx.passage_embeddings.empty());
}

// refresh_idf runs first, so the idf_dirty true after clear proves clear set it. Clear drops data
// and build state (idf, codes, quantized, force_route) but keeps configuration (view16, dim, code
// sizes, candidate_limit, corpus_mean).
TEST(CrystallineIndex, ClearKeepsSettings) {
  CrystallineIndex idx;
  idx.index_document("a", "hello world");
  idx.set_doc_embedding("a", {1.0f});
  idx.view16_enabled = true;
  idx.view16_scale = 0.5f;
  idx.corpus_mean = {1.0f, 2.0f};
  idx.dim = 2;
  idx.code_bytes = 8;
  idx.code_stride = 128;
  idx.candidate_limit = 7;
  idx.quantized = true;
  idx.force_route = CrystallineRoute::PureLexical;
  idx.idf["x"] = 1.0f;
  idx.codes = {1, 2, 3};
  idx.refresh_idf();
  const uint64_t gen = idx.generation;
  idx.clear();
  EXPECT_NE(idx.generation, gen);
  EXPECT_TRUE(idx.text_store.empty());
  EXPECT_TRUE(idx.doc_ids.empty());
  EXPECT_TRUE(idx.doc_id_registry.empty());
  EXPECT_TRUE(idx.embeddings.empty());
  EXPECT_TRUE(idx.inverted_index.empty());
  EXPECT_TRUE(idx.text_idf.empty());
  EXPECT_TRUE(idx.idf.empty());
  EXPECT_TRUE(idx.codes.empty());
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_EQ(idx.num_docs, 0u);
  EXPECT_FALSE(idx.quantized);
  EXPECT_EQ(idx.force_route, CrystallineRoute::None);
  EXPECT_TRUE(idx.view16_enabled);
  EXPECT_FLOAT_EQ(idx.view16_scale, 0.5f);
  EXPECT_EQ(idx.corpus_mean, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(idx.dim, 2u);
  EXPECT_EQ(idx.code_bytes, 8u);
  EXPECT_EQ(idx.code_stride, 128u);
  EXPECT_EQ(idx.candidate_limit, 7u);
  idx.index_document("a", "again");  // the doc-id membership was cleared too
  EXPECT_EQ(idx.doc_ids, std::vector<std::string>{"a"});
}

TEST(CrystallineIndex, CloneIsIndependentAndSameOrder) {
  CrystallineIndex idx;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    idx.index_document(std::string("d").append(n), std::string("shared word").append(n));
  }
  idx.set_doc_embedding("d1", {1.0f});
  // The clone starts with the same generation and the same word-set order; every later change to
  // it must leave the original untouched.
  CrystallineIndex copy = idx.clone();
  EXPECT_EQ(copy.generation, idx.generation);
  EXPECT_EQ(idx.word_docs("shared"), copy.word_docs("shared"));
  EXPECT_EQ(idx.word_docs("shared").size(), 50u);

  copy.index_document("d1", "changed");
  copy.refresh_idf();
  // The copy's embedding vector is written directly, so the original keeping 1.0 shows the clone
  // holds its own vectors.
  copy.embeddings.at("d1")[0] = 9.0f;
  EXPECT_NE(copy.generation, idx.generation);
  EXPECT_EQ(idx.get_document("d1"), std::optional<std::string>("shared word1"));
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_TRUE(idx.text_idf.empty());
  EXPECT_FLOAT_EQ(idx.embeddings.at("d1")[0], 1.0f);
  EXPECT_EQ(idx.text_store.size(), 50u);
  EXPECT_EQ(copy.text_store.size(), 51u);
  // Document numbers, word sets and word counts are the copy's own.
  copy.index_document("new", "shared fresh");
  EXPECT_FALSE(idx.doc_number("new").has_value());
  EXPECT_EQ(idx.word_docs("shared").size(), 50u);
  EXPECT_EQ(copy.word_docs("shared").size(), 51u);
  // A new document is appended to the end of a word set, which keeps insertion order.
  EXPECT_EQ(copy.word_docs("shared").back(), "new");
  EXPECT_EQ(idx.word_count("d1", "shared"), 1u);
  // d1's newer text in the copy lacks "shared", so its count there is 0 while the original still
  // counts 1.
  EXPECT_EQ(copy.word_count("d1", "shared"), 0u);
  EXPECT_FALSE(idx.inverted_index.count("fresh"));
}

TEST(CrystallineIndex, GenerationChangesWithEveryTextSideChange) {
  CrystallineIndex idx;
  uint64_t g = idx.generation;
  // Reports whether generation moved since the previous call and resets the baseline for the next
  // check.
  auto changed = [&] {
    bool c = idx.generation != g;
    g = idx.generation;
    return c;
  };
  idx.index_document("a", "x");
  EXPECT_TRUE(changed());
  // Even an empty embedding counts as a change.
  idx.set_doc_embedding("a", {});
  EXPECT_TRUE(changed());
  idx.set_passage_embeddings("a", {{1.0f}});
  EXPECT_TRUE(changed());
  idx.stream_document("a", "y", 10);
  EXPECT_TRUE(changed());
  // Two fresh indexes get different generations, so a generation value saved from one index never
  // matches another.
  EXPECT_NE(CrystallineIndex().generation, CrystallineIndex().generation);
}

// With no tokenizer, streaming stores the text and adds the id to doc_ids, but indexes no words,
// leaves num_docs alone and does not dirty the IDF. 250000 bytes in 100000-byte chunks give 3
// chunks.
TEST(CrystallineIndex, StreamWithoutTokenizer) {
  CrystallineIndex idx;
  idx.index_document("a", "first");
  const uint64_t num_docs = idx.num_docs;
  idx.idf_dirty = false;
  auto counts = idx.stream_document("s", std::string(250000, 'x'), 100000);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->chunks, 3u);
  EXPECT_EQ(counts->tokens, 0u);
  EXPECT_EQ(idx.doc_ids, (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(idx.num_docs, num_docs);
  EXPECT_FALSE(idx.idf_dirty);
  EXPECT_FALSE(idx.inverted_index.count("xxxx"));
  EXPECT_TRUE(idx.has_document("s"));
  EXPECT_EQ(idx.stream_document("e", "", 5)->chunks, 0u);
  // Chunk ends never split a character: 10 emoji of 4 bytes with 6-byte chunks give 10 chunks.
  std::string emoji;
  for (int i = 0; i < 10; ++i) emoji += "\xF0\x9F\x98\x80";
  // A 6-byte chunk holds one 4-byte emoji but not two, so 10 emoji give 10 chunks.
  EXPECT_EQ(idx.stream_document("m", emoji, 6)->chunks, 10u);
  // A chunk size smaller than one character still moves on by a whole character instead of
  // stalling, again giving 10 chunks.
  EXPECT_EQ(idx.stream_document("m", emoji, 1)->chunks, 10u);
}

// Without a tokenizer the token-based searches return nothing, but recall_context still matches
// words regardless of case and returns the original-case span with its document id.
TEST(CrystallineIndex, TextSearchesWithoutTokenizer) {
  CrystallineIndex idx;
  idx.index_document("a", "say HELLO");
  EXPECT_TRUE(idx.search_exact("hello").empty());
  EXPECT_TRUE(idx.search_all_instances("hello").empty());
  EXPECT_TRUE(idx.search_kv("say", 1).empty());
  auto ctx = idx.recall_context("hello", 0);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->first, "HELLO");
  EXPECT_EQ(ctx->second, "a");
}

// ctx is a byte count on each side of the match. In "The Quick brown fox", "quick" starts at byte
// 4, so ctx 2 gives bytes 2 to 11, "e Quick b"; UINT64_MAX must clamp to the text without
// overflowing.
TEST(CrystallineIndex, RecallContextWindows) {
  CrystallineIndex idx;
  idx.index_document("d", "The Quick brown fox");
  struct Case {
    std::string key;
    uint64_t ctx;
    std::string window;
  } cases[] = {
      {"quick", 0, "Quick"},
      {"quick", 2, "e Quick b"},
      {"quick", 100, "The Quick brown fox"},
      {"quick", UINT64_MAX, "The Quick brown fox"},
      {"QUICK BROWN", 1, " Quick brown "},
      {"", 3, "The"},
  };
  for (const auto& c : cases) {
    auto r = idx.recall_context(c.key, c.ctx);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->first, c.window) << c.key << " " << c.ctx;
  }
  // An empty key matches at offset 0 of a document, but an index with no documents returns
  // nothing.
  EXPECT_FALSE(idx.recall_context("absent", 5));
  CrystallineIndex empty;
  EXPECT_FALSE(empty.recall_context("", 5));
}

// Matching is done on lower-cased text, and each offset is mapped back to the original bytes
// before the window is cut.
TEST(CrystallineIndex, RecallContextNonAscii) {
  CrystallineIndex idx;
  // U+0130 grows when lower-cased, so every later lower-cased offset is one byte further on.
  const std::string text = "\xC4\xB0\xC4\xB0 na\xC3\x9F \xF0\x9F\x98\x80key\xF0\x9F\x98\x80 tail";
  idx.index_document("d", text);
  struct Case {
    std::string key;
    uint64_t ctx;
    std::string window;
  } cases[] = {
      {"KEY", 0, "key"},
      {"key", 1, "key"},                                  // a byte into the emoji: moved inwards
      {"key", 4, "\xF0\x9F\x98\x80key\xF0\x9F\x98\x80"},  // whole emoji on both sides
      {"na\xC3\x9F", 0, "na\xC3\x9F"},
      {"i\xCC\x87", 0, "\xC4\xB0"},                       // the lower-cased form maps to the capital
      {"\xC4\xB0", 0, "\xC4\xB0"},
      {"\xC4\xB0\xC4\xB0", 1, "\xC4\xB0\xC4\xB0 "},
  };
  // Each case checks that the window lands on character boundaries of the original text, shrinking
  // inwards when ctx ends inside a multi-byte character.
  for (const auto& c : cases) {
    auto r = idx.recall_context(c.key, c.ctx);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->first, c.window) << c.key << " " << c.ctx;
  }
}

// Every insertion is re-inserted at once to confirm the duplicate is refused, and iteration must
// follow insertion order rather than sorted order.
TEST(DocIdSet, AgreesWithASetInPlaceOnTheHeapAndWithATable) {
  // Sizes around the in-place limit, the linear limit and several table growths; numbers come
  // in a scrambled order with repeats, through both insertion paths.
  for (uint32_t n : {1u, 2u, 3u, 8u, 9u, 40u, 1000u}) {
    zir::DocIdSet set;
    std::set<uint32_t> oracle;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; ++i) {
      // 7919 does not divide 100003, so for i below 100003 the values are distinct; for example i
      // = 13 gives 102947 mod 100003 = 2944.
      const uint32_t doc = (i * 7919u) % 100003u;
      if (i % 3 == 0) {
        set.insert_new(doc);  // new by construction: the scrambled numbers never repeat
      } else {
        EXPECT_TRUE(set.insert(doc));
      }
      EXPECT_FALSE(set.insert(doc));
      oracle.insert(doc);
      order.push_back(doc);
    }
    ASSERT_EQ(set.size(), oracle.size());
    EXPECT_TRUE(std::equal(set.begin(), set.end(), order.begin(), order.end()));  // insertion order
    // Probing every 97th value checks absent numbers as well as present ones against the std::set.
    for (uint32_t probe = 0; probe < 100003u; probe += 97) EXPECT_EQ(set.contains(probe), oracle.count(probe) == 1);

    // The copy is then moved from, and adding to the moved-to set must not reach the original, so
    // a copy shares no storage.
    zir::DocIdSet copy = set;
    zir::DocIdSet moved = std::move(copy);
    EXPECT_TRUE(moved.insert(200000u));
    EXPECT_FALSE(set.contains(200000u));
    EXPECT_EQ(moved.size(), set.size() + 1);
    EXPECT_TRUE(std::equal(set.begin(), set.end(), moved.begin()));
    // Copy assignment over an existing set must bring in the extra element.
    set = moved;
    EXPECT_TRUE(set.contains(200000u));
    // After clear, a formerly present number must be absent, not only size zero.
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(order[0]));
  }
}
