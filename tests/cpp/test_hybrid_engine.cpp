// HybridEngine record: construction geometry, document batches (word cleaning, texts, counts,
// passage offsets across batches, the 16-view scale and its line), the IDF loader, the passage
// quantizer and the query code, the query analysis in the hybrid route numbering, and the
// engine-level switches and reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystalline/crystalline_index.h"
#include "engine/housekeeping.h"
#include "engine/hybrid.h"
#include "engine/zir_engine.h"
#include "obx_dropin/hybrid_engine.h"
#include "text/words.h"

namespace zir {
namespace {

using Words = std::vector<std::vector<std::string>>;
using Sorted = std::vector<std::string>;

// Sets with different hash seeds cannot be compared with ==; compare their sorted words.
Sorted sorted(const StringSet& set) {
  Sorted out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Adds a batch and returns what it printed.
std::string add_batch(HybridEngine& e, std::vector<std::string> ids, std::vector<float> flat,
                      std::vector<uint64_t> counts, Words words) {
  testing::internal::CaptureStderr();
  std::vector<float> gammas(ids.size(), 1.0f);
  e.add_docs(std::move(ids), std::move(flat), std::move(counts), std::move(gammas), std::move(words));
  return testing::internal::GetCapturedStderr();
}

TEST(HybridEngineCreate, CodeGeometryFollowsDim) {
  struct Case {
    uint64_t dim, code_bytes;
  };
  for (const Case c : {Case{384, 48}, Case{4, 1}, Case{9, 2}, Case{0, 0}, Case{1, 1}}) {
    HybridEngine e = HybridEngine::create(c.dim, std::vector<float>(c.dim, 0.0f));
    EXPECT_EQ(e.code_bytes, c.code_bytes) << c.dim;
    EXPECT_EQ(e.code_stride, c.code_bytes) << c.dim;
    EXPECT_EQ(e.candidate_limit, 100u);
    EXPECT_FLOAT_EQ(e.view16_scale, 0.2f);
    EXPECT_EQ(e.force_route, HybridRoute::None);
    EXPECT_EQ(e.last_route, HybridRoute::None);
  }
}

TEST(HybridBatch, WordCleaningTextsAndCounts) {
  HybridEngine e = HybridEngine::create(4, std::vector<float>(4, 0.0f));
  const std::string printed =
      add_batch(e, {"d0", "d1", "d2"}, std::vector<float>(12, 0.5f), {1, 1, 1},
                {{"Hello,", "WORLD!!", "a", "..."},
                 {"!!", "(Test)", "ÉCOLE.", "a.b.", "ÉCOLE"},
                 {"echo", "echo", "an"}});
  EXPECT_EQ(printed, "📊 3 quantized passages ready for max-passage velocity\n");
  ASSERT_EQ(e.doc_texts.size(), 3u);
  EXPECT_EQ(e.doc_texts[0], "hello world a ");  // the last cleaned word is empty
  EXPECT_EQ(e.doc_texts[1], "(test école a.b école");  // leading empty word leaves nothing
  EXPECT_EQ(e.doc_texts[2], "echo echo an");
  EXPECT_EQ(sorted(e.doc_word_sets[0]), (Sorted{"hello", "world"}));
  EXPECT_EQ(sorted(e.doc_word_sets[1]), (Sorted{"(test", "a.b", "école"}));
  EXPECT_EQ(e.doc_word_counts[1].at("école"), 2u);
  EXPECT_EQ(e.doc_word_counts[2].at("echo"), 2u);
  EXPECT_FALSE(e.doc_word_counts[2].contains("an"));
  EXPECT_EQ(e.inverted_index.at("echo"), (std::vector<uint32_t>{2}));  // once, though counted twice
  EXPECT_EQ(e.vocabulary.size(), 6u);
  EXPECT_TRUE(e.soundex_index.at("E200").contains("echo"));
  EXPECT_EQ(e.num_documents, 3u);
  EXPECT_EQ(e.candidate_limit, 3u);
  // A later batch continues the document numbers and the postings.
  add_batch(e, {"d3"}, std::vector<float>(4, 0.5f), {1}, {{"Echo!", "hello"}});
  EXPECT_EQ(e.inverted_index.at("echo"), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(e.inverted_index.at("hello"), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(e.soundex_index.at("E200").size(), 1u);
  EXPECT_EQ(e.vocabulary.size(), 6u);
}

// The word tables a corpus should leave, worked out from its word lists alone (lower-case words
// without punctuation, so that cleaning keeps them as they are): each word of 3+ bytes with the
// ascending numbers of the documents holding it, each once, and its Soundex code.
struct ExpectedWordTables {
  std::map<std::string, std::vector<uint32_t>> postings;
  std::map<std::string, Sorted> soundex;
};
ExpectedWordTables expected_word_tables(const Words& docs) {
  ExpectedWordTables out;
  for (size_t d = 0; d < docs.size(); ++d) {
    for (const std::string& w : docs[d]) {
      if (w.size() < 3) continue;
      std::vector<uint32_t>& posted = out.postings[w];
      if (posted.empty() || posted.back() != d) posted.push_back(static_cast<uint32_t>(d));
    }
  }
  for (const auto& [w, docs_of_w] : out.postings) out.soundex[text::soundex_code(w)].push_back(w);
  return out;
}

// The same tables as an engine holds them.
template <class Postings>
ExpectedWordTables held_word_tables(const Postings& postings, const StringSet& vocabulary,
                                    const StringMap<StringSet>& soundex_index) {
  ExpectedWordTables out;
  for (const auto& [w, docs] : postings) out.postings[w] = docs;
  for (const auto& [code, words] : soundex_index) out.soundex[code] = sorted(words);
  EXPECT_EQ(vocabulary.size(), out.postings.size());
  for (const auto& [w, docs] : out.postings) EXPECT_TRUE(vocabulary.contains(w)) << w;
  return out;
}

TEST(HybridBatch, WordTablesDoNotDependOnHowTheCorpusIsCut) {
  // 80 documents of 0 to 7 words from 30 (some of 1 or 2 bytes, which are not indexed), repeats
  // within a document and across batches; words keep arriving new in later batches.
  std::mt19937 rng(7);
  const std::vector<std::string> vocab = {"alpha", "bravo", "charlie", "delta", "echo",  "foxtrot", "golf",  "hotel",
                                          "india", "juliet", "kilo",  "lima",  "mike",  "november", "oscar", "papa",
                                          "quebec", "romeo", "sierra", "tango", "robert", "rupert",  "ab",    "x",
                                          "ashcraft", "tymczak", "pfister", "lee",  "honeyman", "uniform"};
  Words docs(80);
  for (size_t d = 0; d < docs.size(); ++d) {
    const size_t reach = std::min(vocab.size(), 4 + d / 3);  // later documents reach more words
    for (size_t n = rng() % 8; n > 0; --n) docs[d].push_back(vocab[rng() % reach]);
  }
  const ExpectedWordTables want = expected_word_tables(docs);
  const std::vector<std::vector<size_t>> cuts = {{80}, {1, 1, 1, 77}, {7, 0, 13, 20, 40}, {40, 40}, {79, 1}};
  for (const std::vector<size_t>& cut : cuts) {
    HybridEngine hybrid = HybridEngine::create(4, std::vector<float>(4, 0.0f));
    CrystallineIndex crystalline;
    crystalline.set_corpus_mean(std::vector<float>(4, 0.0f));
    size_t first = 0;
    for (size_t n : cut) {
      std::vector<std::string> ids;
      for (size_t d = first; d < first + n; ++d) ids.push_back("d" + std::to_string(d));
      Words words(docs.begin() + first, docs.begin() + first + n);
      const std::vector<float> flat(4 * n, 0.5f);
      const std::vector<uint64_t> counts(n, 1);
      add_batch(hybrid, ids, flat, counts, words);
      crystalline.add_docs(ids, flat, counts, std::vector<float>(n, 1.0f), words);
      first += n;
    }
    ASSERT_EQ(first, docs.size());
    const std::string where = "cut of " + std::to_string(cut.size()) + " batches, first " + std::to_string(cut[0]);
    const ExpectedWordTables got_hybrid =
        held_word_tables(hybrid.inverted_index, hybrid.vocabulary, hybrid.soundex_index);
    EXPECT_EQ(got_hybrid.postings, want.postings) << where;
    EXPECT_EQ(got_hybrid.soundex, want.soundex) << where;
    const ExpectedWordTables got_crystalline = held_word_tables(
        crystalline.quantized_postings, crystalline.vocabulary, crystalline.soundex_index);
    EXPECT_EQ(got_crystalline.postings, want.postings) << where;
    EXPECT_EQ(got_crystalline.soundex, want.soundex) << where;
    ASSERT_EQ(hybrid.doc_word_sets.size(), docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
      Sorted words;
      for (const std::string& w : docs[d])
        if (w.size() >= 3) words.push_back(w);
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      EXPECT_EQ(sorted(hybrid.doc_word_sets[d]), words) << where << ", document " << d;
      EXPECT_EQ(sorted(crystalline.doc_word_sets[d]), words) << where << ", document " << d;
    }
  }
}

TEST(HybridBatch, PassageOffsetsContinueFromStoredCodes) {
  HybridEngine e = HybridEngine::create(384, std::vector<float>(384, 0.0f));
  add_batch(e, {"a", "b"}, std::vector<float>(5 * 384, 1.0f), {3, 2}, {{}, {}});
  EXPECT_EQ(e.codes.size(), 5u * 48);
  add_batch(e, {"c"}, std::vector<float>(384, 1.0f), {1}, {{}});
  EXPECT_EQ(e.passage_offsets, (std::vector<uint64_t>{0, 3, 5}));
  EXPECT_EQ(e.total_passages(), 6u);

  // A batch that brought fewer rows than its counts say: the next offsets start at the number
  // of codes stored, not at the sum of the counts.
  HybridEngine short_rows = HybridEngine::create(4, std::vector<float>(4, 0.0f));
  add_batch(short_rows, {"a", "b"}, std::vector<float>(8, 1.0f), {2, 1}, {{}, {}});
  add_batch(short_rows, {"c", "d"}, std::vector<float>(16, 1.0f), {3, 1}, {{}, {}});
  EXPECT_EQ(short_rows.passage_offsets, (std::vector<uint64_t>{0, 2, 2, 5}));

  // 16-view codes are 768 bytes per passage at dim 384.
  HybridEngine wide = HybridEngine::create(384, std::vector<float>(384, 0.0f));
  wide.view16_enabled = true;
  wide.code_stride = 16 * wide.code_bytes;
  add_batch(wide, {"a"}, std::vector<float>(2 * 384, 1.0f), {2}, {{}});
  EXPECT_EQ(wide.codes.size(), 2u * 768);
}

TEST(HybridBatch, EmptyBatch) {
  HybridEngine e = HybridEngine::create(4, std::vector<float>(4, 0.0f));
  e.view16_scale = 0.3f;
  EXPECT_EQ(add_batch(e, {}, {}, {}, {}), "📊 0 quantized passages ready for max-passage velocity\n");
  EXPECT_FLOAT_EQ(e.view16_scale, 0.3f);  // unchanged with 16-view off
  EXPECT_EQ(e.candidate_limit, 0u);
  e.view16_enabled = true;
  EXPECT_EQ(add_batch(e, {}, {}, {}, {}),
            "📐 Holographic 16-view scale (computed): 0.2000\n"
            "📊 0 quantized passages ready for max-passage velocity\n");
  EXPECT_FLOAT_EQ(e.view16_scale, 0.2f);
  EXPECT_TRUE(e.codes.empty());
}

TEST(HybridBatch, View16ScaleIsTwiceTheUpperMedianClamped) {
  struct Case {
    std::vector<float> flat;
    float expected;
    const char* printed;
  };
  const uint64_t dim = 4;
  const std::vector<Case> cases = {
      {std::vector<float>(8, 0.01f), 0.05f, "0.0500"},
      {std::vector<float>(8, -0.4f), 0.5f, "0.5000"},
      {std::vector<float>(8, 0.1f), 0.2f, "0.2000"},
      // |x - m| = 0, 0.1, 0.2, 0.3: the upper middle value (index 2) is 0.2, not the mean 0.15
      {{1.0f, 1.1f, 0.8f, 1.3f}, 0.4f, "0.4000"},
      // fewer floats than dim: no complete row
      {{0.3f, 0.3f}, 0.2f, "0.2000"},
      // a shorter last row is left out of the median
      {{1.03f, 1.03f, 1.03f, 1.03f, 9.0f, 9.0f}, 0.06f, "0.0600"},
  };
  for (const Case& c : cases) {
    HybridEngine e = HybridEngine::create(dim, std::vector<float>(dim, 0.0f));
    if (c.flat.size() == 4 || c.flat.size() == 6) e.corpus_mean = std::vector<float>(dim, 1.0f);
    e.view16_enabled = true;
    e.code_stride = 16;
    const std::string printed = add_batch(e, {"d"}, c.flat, {1}, {{}});
    EXPECT_NEAR(e.view16_scale, c.expected, 1e-6) << c.printed;
    EXPECT_EQ(printed.substr(0, printed.find('\n')), std::string("📐 Holographic 16-view scale (computed): ") + c.printed);
  }
  // A mean shorter than dim counts as 0 past its end.
  HybridEngine e = HybridEngine::create(4, {0.5f});
  e.view16_enabled = true;
  add_batch(e, {"d"}, {0.5f, 0.3f, 0.3f, 0.3f}, {1}, {{}});
  EXPECT_FLOAT_EQ(e.view16_scale, 0.5f);  // diffs 0, .3, .3, .3 -> 2 x 0.3 clamped
}

TEST(HybridIdf, LowerCasesAndKeepsTheLastValue) {
  HybridEngine e = HybridEngine::create(4, {});
  e.load_idf({"The", "the"}, {1.5f, 2.0f});
  EXPECT_EQ(e.idf.size(), 1u);
  EXPECT_FLOAT_EQ(e.idf.at("the"), 2.0f);
  e.load_idf({"a", "b", "c", "d", "e"}, {1, 2, 3});
  EXPECT_EQ(e.idf.size(), 4u);
  EXPECT_FALSE(e.idf.contains("d"));
  e.load_idf({"ÉCOLE"}, {4, 5});
  EXPECT_FLOAT_EQ(e.idf.at("école"), 4.0f);
}

TEST(HybridQuantizer, PassageCodes) {
  HybridEngine e = HybridEngine::create(4, std::vector<float>(4, 0.0f));
  const std::vector<float> row = {0.5f, -0.1f, 0.0f, 2.0f};
  EXPECT_EQ(e.quantize_embedding(row), (std::vector<uint8_t>{0x09}));
  e.view16_enabled = true;
  const std::vector<uint8_t> views = e.quantize_embedding(row);
  ASSERT_EQ(views.size(), 16u);
  EXPECT_EQ(views[0], 0x09);   // offset -0.1
  EXPECT_EQ(views[15], 0x0D);  // offset +0.1: -0.1 + 0.1 is exactly 0 (no bit), 0.0 + 0.1 > 0
  // A NaN difference sets no bit; a short row counts its missing components as 0.
  e.view16_enabled = false;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(e.quantize_embedding(std::vector<float>{nan, 1.0f, nan, 1.0f}), (std::vector<uint8_t>{0x0A}));
  e.corpus_mean = {0.0f, 0.0f, -1.0f, 1.0f};
  EXPECT_EQ(e.quantize_embedding(std::vector<float>{1.0f}), (std::vector<uint8_t>{0x05}));
  // Bits past dim in the last byte stay 0.
  HybridEngine nine = HybridEngine::create(9, std::vector<float>(9, 0.0f));
  EXPECT_EQ(nine.quantize_embedding(std::vector<float>(9, 1.0f)), (std::vector<uint8_t>{0xFF, 0x01}));
}

TEST(HybridQuantizer, QueryCodeNormalisesTheSingleView) {
  HybridEngine e = HybridEngine::create(4, std::vector<float>(4, 0.0f));
  const float inf = std::numeric_limits<float>::infinity();
  // Ordinary values: the same bits as the passage rule.
  EXPECT_EQ(e.query_code(std::vector<float>{0.5f, -0.1f, 0.0f, 2.0f}), (std::vector<uint8_t>{0x09}));
  // An infinite component makes the norm infinite: every bit clears (the passage rule keeps them).
  EXPECT_EQ(e.query_code(std::vector<float>{0.5f, -0.1f, 0.0f, inf}), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(e.quantize_embedding(std::vector<float>{0.5f, -0.1f, 0.0f, inf}), (std::vector<uint8_t>{0x09}));
  // Finite components whose squares overflow clear every bit too.
  EXPECT_EQ(e.query_code(std::vector<float>{3e38f, 3e38f, -1.0f, 1.0f}), (std::vector<uint8_t>{0x00}));
  // Tiny components stay signed (the norm floor only guards the division).
  EXPECT_EQ(e.query_code(std::vector<float>{1e-30f, -1e-30f, 0.0f, 1e-30f}), (std::vector<uint8_t>{0x09}));
  // With 16-view on, the query code is the 16-view passage code.
  e.view16_enabled = true;
  EXPECT_EQ(e.query_code(std::vector<float>{0.5f, -0.1f, 0.0f, 2.0f}),
            e.quantize_embedding(std::vector<float>{0.5f, -0.1f, 0.0f, 2.0f}));
  // Too short a query or mean is an internal fault.
  EXPECT_THROW(e.query_code(std::vector<float>(3, 0.0f)), std::length_error);
  e.corpus_mean.resize(3);
  EXPECT_THROW(e.query_code(std::vector<float>(4, 0.0f)), std::length_error);
}

TEST(HybridAnalysis, RoutesInTheHybridNumbering) {
  HybridEngine e = HybridEngine::create(4, {});
  e.load_idf({"cheap", "common", "words", "rare"}, {1.0f, 1.0f, 1.0f, 4.0f});
  struct Case {
    const char* query;
    HybridRoute route;
    uint8_t value;
  };
  const Case cases[] = {
      {"", HybridRoute::PureSemantic, 0},
      {"a is to", HybridRoute::PureSemantic, 0},
      {"cheap common words", HybridRoute::PureSemantic, 0},
      {"cheap rare words", HybridRoute::FullHybrid, 1},
      {"one two three four five six seven eight nine", HybridRoute::FullHybrid, 1},
      {"serial number lookup", HybridRoute::PureLexical, 2},
      {"code 1234567", HybridRoute::PureLexical, 2},
  };
  for (const Case& c : cases) {
    const QueryAnalysis a = e.analyze_query(c.query);
    EXPECT_EQ(a.route, c.route) << c.query;
    EXPECT_EQ(static_cast<uint8_t>(a.route), c.value) << c.query;
  }
  const QueryAnalysis key = e.analyze_query("code 1234567");
  EXPECT_TRUE(key.has_numeric_key);
  EXPECT_FLOAT_EQ(key.mean_idf, 10.0f);
  const QueryAnalysis pass = HybridEngine::create(4, {}).analyze_query("what is my passkey");
  EXPECT_EQ(sorted(pass.terms), (Sorted{"key", "pass", "passkey", "what"}));
  EXPECT_FLOAT_EQ(pass.oov_ratio, 1.0f);
  EXPECT_EQ(pass.route, HybridRoute::PureLexical);
}

TEST(HybridAnalysis, SpellingVariantsFromTheEngineVocabulary) {
  HybridEngine e = HybridEngine::create(4, {});
  add_batch(e, {"d"}, {}, {}, {{"receive", "recipe", "banana"}});
  const QueryAnalysis a = e.analyze_query("receve");
  EXPECT_TRUE(a.expanded);
  EXPECT_EQ(sorted(a.terms), (Sorted{"receive", "recipe"}));
  // Three vocabulary words without IDF: 1.5 each, above the semantic ceiling.
  add_batch(e, {"d2"}, {}, {}, {{"alpha", "beta", "gamma"}});
  const QueryAnalysis v = e.analyze_query("alpha beta gamma");
  EXPECT_FLOAT_EQ(v.mean_idf, 1.5f);
  EXPECT_EQ(v.route, HybridRoute::FullHybrid);
}

TEST(HybridRouteName, TrimmedAndCaseSensitive) {
  struct Case {
    const char* name;
    HybridRoute route;
  };
  const Case cases[] = {
      {"PureSemantic", HybridRoute::PureSemantic}, {"FullHybrid", HybridRoute::FullHybrid},
      {" PureLexical ", HybridRoute::PureLexical}, {"\tFullHybrid\n", HybridRoute::FullHybrid},
      {"\xE2\x80\x83PureSemantic", HybridRoute::PureSemantic},  // EM SPACE is White_Space
      {"purelexical", HybridRoute::None},          {"", HybridRoute::None},
      {"Pure Lexical", HybridRoute::None},
  };
  for (const Case& c : cases) EXPECT_EQ(hybrid_route_from_name(c.name), c.route) << c.name;
}

TEST(HybridMethods, EngineLevelSwitchesAndReset) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::nullopt);
  EXPECT_TRUE(create_hybrid_engine(engine, 384, std::vector<float>(384, 0.0f)).ok());
  EXPECT_FALSE(engine.hybrid_engine.has_value());  // back end "crystalline"
  EXPECT_FALSE(get_hybrid_stats(engine).has_value());

  set_backend(engine, "obx_dropin");
  EXPECT_TRUE(create_hybrid_engine(engine, 384, std::vector<float>(384, 0.0f)).ok());
  ASSERT_TRUE(engine.hybrid_engine.has_value());
  EXPECT_EQ(get_hybrid_stats(engine), std::make_tuple(uint64_t{0}, uint64_t{0}, uint64_t{0}));

  testing::internal::CaptureStderr();
  set_hybrid_16view(engine, true, std::nullopt);
  set_hybrid_16view(engine, false, 0.3f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "📐 Holographic 16-view enabled (scale = 0.2000)\n"
            "📐 Holographic 16-view disabled (scale = 0.3000)\n");
  EXPECT_EQ(engine.hybrid_engine->code_stride, 48u);
  testing::internal::CaptureStderr();
  set_hybrid_16view(engine, true, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "📐 Holographic 16-view enabled (scale = 0.3000)\n");
  EXPECT_EQ(engine.hybrid_engine->code_stride, 768u);

  set_hybrid_force_route(engine, " PureLexical ");
  EXPECT_EQ(engine.hybrid_engine->force_route, HybridRoute::PureLexical);
  set_hybrid_force_route(engine, "purelexical");
  EXPECT_EQ(engine.hybrid_engine->force_route, HybridRoute::None);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(add_hybrid_docs(engine, {"a", "b"}, std::vector<float>(5 * 384, 0.1f), {3, 2}, {1, 1},
                              {{"one", "two", "three"}, {"four", "five", "six", "seven", "one"}})
                  .ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(get_hybrid_stats(engine), std::make_tuple(uint64_t{2}, uint64_t{5}, uint64_t{7}));

  // clear under "crystalline" keeps the hybrid engine; under "obx_dropin" drops it. set_backend
  // itself never touches it.
  set_backend(engine, "crystalline");
  clear_engine(engine);
  EXPECT_TRUE(engine.hybrid_engine.has_value());
  set_backend(engine, "obx_dropin");
  EXPECT_TRUE(engine.hybrid_engine.has_value());
  clear_engine(engine);
  EXPECT_FALSE(engine.hybrid_engine.has_value());

  // Without an engine every body is a no-op and prints nothing.
  testing::internal::CaptureStderr();
  set_hybrid_16view(engine, true, 0.3f);
  EXPECT_TRUE(add_hybrid_docs(engine, {"a"}, std::vector<float>(384, 0.1f), {1}, {1}, {{"word"}}).ok());
  EXPECT_TRUE(load_hybrid_idf(engine, {"w"}, {1}).ok());
  set_hybrid_force_route(engine, "PureLexical");
  EXPECT_TRUE(search_hybrid(engine, "query", {}, 10).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(engine.hybrid_engine.has_value());
}

}  // namespace
}  // namespace zir
