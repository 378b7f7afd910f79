// The quantized side of the crystalline index below the Python layer: the quantizer's bytes, the
// 16-view scale, batch bookkeeping, the three routes on hand-checkable corpora, the re-scoring
// factors, the proximity factor, and reads outside inconsistent tables (crystalline stand-ins
// versus the faults of the hybrid engine's policy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "crystalline/crystalline_index.h"
#include "crystalline/quantized_codes.h"
#include "crystalline/quantized_routes.h"
#include "text/unicode.h"

namespace zir {
namespace {

using Words = std::vector<std::vector<std::string>>;

CrystallineIndex dim4_index(std::vector<float> mean = {0, 0, 0, 0}) {
  CrystallineIndex idx;
  idx.set_corpus_mean(std::move(mean));
  return idx;
}

// ---- quantizer and batch rules ---------------------------------------------------------------

TEST(Quantizer, WorkedBytes) {
  CrystallineIndex idx = dim4_index();
  const std::vector<float> row = {0.5f, -0.1f, 0.0f, 2.0f};
  EXPECT_EQ(idx.quantize_embedding(row), std::vector<uint8_t>{0x09});

  idx.set_view16(true, 0.2f);
  const auto code = idx.quantize_embedding(row);
  ASSERT_EQ(code.size(), 16u);
  EXPECT_EQ(code[0], 0x09);   // offset -0.1: only 0.5 and 2.0 stay above 0
  EXPECT_EQ(code[15], 0x0D);  // offset +0.1: -0.1 + 0.1 is exactly 0 (not > 0), 0.0 + 0.1 is

  // A short row codes its missing components as 0 (0 > -1 sets bit 2; 0 > 1 does not).
  CrystallineIndex short_row = dim4_index({0, 0, -1, 1});
  EXPECT_EQ(short_row.quantize_embedding(std::vector<float>{1.0f}), std::vector<uint8_t>{0x05});

  // NaN and infinities: NaN never sets a bit; +inf always; -inf never.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  CrystallineIndex odd = dim4_index();
  EXPECT_EQ(odd.quantize_embedding(std::vector<float>{nan, inf, -inf, 1.0f}), std::vector<uint8_t>{0x0A});
}

TEST(Quantizer, SixteenViewsMatchTheirDefinition) {
  // dim 19 spans three bytes with unused high bits; every view against the formula bit by bit.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  std::vector<float> mean(19), row(19);
  for (auto& m : mean) m = dist(rng);
  for (auto& r : row) r = dist(rng);
  CrystallineIndex idx;
  idx.set_corpus_mean(mean);
  idx.set_view16(true, 0.37f);
  ASSERT_EQ(idx.code_bytes, 3u);
  const auto code = idx.quantize_embedding(row);
  ASSERT_EQ(code.size(), 48u);
  for (int v = 0; v < 16; ++v) {
    const float off = (static_cast<float>(v) / 15.0f + -0.5f) * 0.37f;
    for (int j = 0; j < 24; ++j) {
      const bool want = j < 19 && (row[j] - mean[j]) + off > 0.0f;
      EXPECT_EQ(((code[v * 3 + j / 8] >> (j % 8)) & 1) != 0, want) << "view " << v << " bit " << j;
    }
  }
}

TEST(Quantizer, CleanedWords) {
  CleanedDocWords a = clean_doc_words({"Hello", "!!", "World."});
  EXPECT_EQ(a.text, "hello  world");
  EXPECT_EQ(std::set<std::string>(a.set.begin(), a.set.end()), (std::set<std::string>{"hello", "world"}));
  EXPECT_EQ(a.counts.at("hello"), 1u);
  EXPECT_EQ(a.counts.at("world"), 1u);
  CleanedDocWords b = clean_doc_words({"a.b.", "(Übel)", "ÜBEL)", "ok"});
  EXPECT_EQ(b.text, "a.b (übel übel ok");
  EXPECT_TRUE(b.set.count("a.b"));      // 3 bytes: kept
  EXPECT_FALSE(b.set.count("ok"));      // 2 bytes: text only
  EXPECT_EQ(b.counts.at("übel"), 1u);   // leading punctuation stays: "(übel" is another word
  EXPECT_EQ(b.counts.at("(übel"), 1u);
  // Empty cleaned words at the start leave no blank; after a word each leaves one.
  EXPECT_EQ(clean_doc_words({"...", "!!", "Word", "?", "end"}).text, "word  end");
  EXPECT_EQ(clean_doc_words({"!", "?"}).text, "");
}

TEST(Quantizer, SixteenViewScale) {
  const std::vector<float> mean(4, 0.0f);
  auto scale_of_constant = [&](float diff, size_t floats) {
    return view16_scale_of_batch(std::vector<float>(floats, diff), mean, 4);
  };
  EXPECT_FLOAT_EQ(scale_of_constant(0.01f, 8), 0.05f);  // 0.02 raised to the floor
  EXPECT_FLOAT_EQ(scale_of_constant(0.4f, 8), 0.5f);    // 0.8 lowered to the cap
  EXPECT_FLOAT_EQ(scale_of_constant(0.4f, 3), 0.2f);    // no complete row
  EXPECT_FLOAT_EQ(view16_scale_of_batch({}, mean, 4), 0.2f);
  EXPECT_FLOAT_EQ(view16_scale_of_batch(std::vector<float>(8, 1.0f), {}, 4), 0.2f);
  EXPECT_FLOAT_EQ(view16_scale_of_batch(std::vector<float>(8, 1.0f), mean, 0), 0.2f);

  // Against a sort: the element at n / 2 (the upper middle one), the short last row left out,
  // the mean shorter than a row (missing components are 0).
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  for (size_t n : {1u, 2u, 7u, 64u, 1001u}) {
    const uint64_t dim = 5;
    std::vector<float> flat(n * dim + 3), short_mean = {0.01f, -0.02f, 0.03f};
    for (auto& x : flat) x = u(rng);
    std::vector<float> diffs;
    for (size_t r = 0; r < n; ++r)
      for (size_t j = 0; j < dim; ++j) diffs.push_back(std::fabs(flat[r * dim + j] - (j < 3 ? short_mean[j] : 0.0f)));
    std::sort(diffs.begin(), diffs.end());
    const float want = std::min(std::max(2.0f * diffs[diffs.size() / 2], 0.05f), 0.5f);
    EXPECT_EQ(view16_scale_of_batch(flat, short_mean, dim), want) << n;
  }
}

TEST(QuantizedBatch, OffsetsContinueFromStoredCodes) {
  for (size_t first_rows : {3u, 2u}) {
    CrystallineIndex idx = dim4_index();
    idx.add_docs({"a", "b"}, std::vector<float>(4 * first_rows, 1.0f), std::vector<uint64_t>{2, 1}, {},
                 Words{{"x"}, {"y"}});
    idx.add_docs({"c", "d"}, std::vector<float>(4 * 4, 1.0f), std::vector<uint64_t>{3, 1}, {}, Words{{"z"}, {"w"}});
    const std::vector<uint64_t> want =
        first_rows == 3 ? std::vector<uint64_t>{0, 2, 3, 6} : std::vector<uint64_t>{0, 2, 2, 5};
    EXPECT_EQ(idx.passage_offsets, want);
    EXPECT_EQ(idx.codes.size(), first_rows + 4);
    EXPECT_EQ(idx.candidate_limit, 4u);
  }
}

TEST(QuantizedBatch, StateAndSetters) {
  CrystallineIndex idx;
  EXPECT_FALSE(idx.quantized);
  idx.add_docs({}, {}, {}, {}, {});
  EXPECT_TRUE(idx.quantized);  // an empty batch still switches the side on

  idx.add_docs({"d1", "d2", "d1"}, std::vector<float>(384 * 3, 0.25f), std::vector<uint64_t>{2, 1}, std::vector<float>{0.5f},
               Words{{"Alpha", "beta"}, {"gamma"}});
  const auto s = idx.quantized_stats();
  EXPECT_EQ(s.documents, 3u);  // duplicates kept
  EXPECT_EQ(s.passages, 3u);
  EXPECT_EQ(s.vocabulary, 3u);
  EXPECT_TRUE(idx.soundex_index.at(CrystallineIndex::soundex_code("alpha")).count("alpha"));
  EXPECT_EQ(idx.codes.size(), 3u * 48u);

  struct RouteCase {
    const char* text;
    CrystallineRoute want;
  };
  for (const RouteCase& c : {RouteCase{" \tFullHybrid\n", CrystallineRoute::FullHybrid},
                             RouteCase{"fullhybrid", CrystallineRoute::None},
                             RouteCase{"PureLexical", CrystallineRoute::PureLexical},
                             RouteCase{"\u3000PureSemantic\u00A0", CrystallineRoute::PureSemantic},
                             RouteCase{"", CrystallineRoute::None}, RouteCase{"auto", CrystallineRoute::None}}) {
    idx.set_force_route(c.text);
    EXPECT_EQ(idx.force_route, c.want) << c.text;
  }

  idx.set_corpus_mean(std::vector<float>(256, 0.0f));
  EXPECT_EQ(idx.dim, 256u);
  EXPECT_EQ(idx.code_bytes, 32u);
  EXPECT_EQ(idx.code_stride, 32u);
  idx.set_view16(true, std::nullopt);
  EXPECT_EQ(idx.code_stride, 512u);
  EXPECT_FLOAT_EQ(idx.view16_scale, 0.2f);  // no scale given: kept
  idx.set_view16(true, 0.3f);
  EXPECT_FLOAT_EQ(idx.view16_scale, 0.3f);
  idx.add_docs({"e"}, std::vector<float>(256, 0.01f), std::vector<uint64_t>{1}, {}, Words{{"e"}});
  EXPECT_FLOAT_EQ(idx.view16_scale, 0.05f);  // the batch recomputes the scale

  idx.force_route = CrystallineRoute::FullHybrid;
  idx.clear();
  EXPECT_FALSE(idx.quantized);
  EXPECT_EQ(idx.force_route, CrystallineRoute::None);
  EXPECT_TRUE(idx.codes.empty() && idx.doc_texts.empty() && idx.vocabulary.empty());
  EXPECT_EQ(idx.dim, 256u);  // geometry and settings survive a clear
  EXPECT_TRUE(idx.view16_enabled);
}

TEST(QuantizedBatch, DimZeroStoresNoCodes) {
  CrystallineIndex idx;
  idx.set_corpus_mean({});
  idx.add_docs({"a"}, std::vector<float>{1.0f, 2.0f}, std::vector<uint64_t>{1}, {}, Words{{"alpha"}});
  EXPECT_TRUE(idx.codes.empty());
  EXPECT_EQ(idx.doc_texts.size(), 1u);
  for (const char* route : {"PureLexical", "PureSemantic", "FullHybrid"}) {
    idx.set_force_route(route);
    const auto hits = idx.search_quantized(std::vector<float>{1.0f}, "alpha", 5);
    ASSERT_EQ(hits.size(), 1u) << route;
    EXPECT_TRUE(std::isfinite(hits[0].score)) << route;
  }
}

// ---- routes --------------------------------------------------------------------------------------

// Three single-passage documents, single view, dim 8 (code_bytes 1, maxd 8), mean 0.
CrystallineIndex dim8_corpus() {
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  std::vector<float> rows = {
      1, 1, 1, 1, 1, 1, 1, 1,          // d0: 0xFF
      1, 1, 1, 1, -1, -1, -1, -1,      // d1: 0x0F
      -1, -1, -1, -1, -1, -1, -1, -1,  // d2: 0x00
  };
  idx.add_docs({"d0", "d1", "d2"}, rows, std::vector<uint64_t>{1, 1, 1}, {},
               Words{{"Quartz", "crystal", "lattice"}, {"quartz", "granite"}, {"river", "delta"}});
  return idx;
}

TEST(QuantizedSearch, EmptyIndexGivesNothingOnEveryRoute) {
  CrystallineIndex idx;
  for (const char* route : {"PureLexical", "PureSemantic", "FullHybrid", ""}) {
    idx.set_force_route(route);
    EXPECT_TRUE(idx.search_quantized(std::vector<float>(384, 1.0f), "quartz crystal", 10).empty()) << route;
  }
}

TEST(QuantizedSearch, LexicalShare) {
  CrystallineIndex idx = dim8_corpus();
  idx.set_force_route("PureLexical");
  // No IDF table: every term weighs 1; d0 holds both terms, d1 one, d2 none.
  auto hits = idx.search_quantized({}, "quartz crystal", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "d0");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].doc_id, "d1");
  EXPECT_FLOAT_EQ(hits[1].score, 0.5f);
  // IDFs summing below 1: the total is raised to 1, so even a full match scores the raw sum.
  idx.load_idf({"quartz", "crystal"}, {0.25f, 0.25f});
  hits = idx.search_quantized({}, "quartz crystal", 10);
  EXPECT_FLOAT_EQ(hits[0].score, 0.5f);
  // Equal scores keep document order; top_k cuts.
  hits = idx.search_quantized({}, "quartz", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc_id, "d0");
  EXPECT_TRUE(idx.search_quantized({}, "quartz", 0).empty());
}

TEST(QuantizedSearch, SemanticSimilarity) {
  CrystallineIndex idx = dim8_corpus();
  idx.set_force_route("PureSemantic");
  // Query code 0x0F: d1 equal (1.0), d0 and d2 four bits apart (0.5).
  const std::vector<float> q = {1, 1, 1, 1, 0, 0, 0, 0};
  auto hits = idx.search_quantized(q, "", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc_id, "d1");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, 0.5f);
  EXPECT_FLOAT_EQ(hits[2].score, 0.5f);
  // A query shorter than dim is padded with zeros, a longer one cut: same code as above.
  EXPECT_EQ(idx.search_quantized(std::vector<float>{1, 1, 1, 1}, "", 1)[0].doc_id, "d1");
  EXPECT_EQ(idx.search_quantized(std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0, 9, 9}, "", 1)[0].doc_id, "d1");
  // The all-zero query code is 8 bits from d0: 0.0.
  hits = idx.search_quantized(std::vector<float>(8, -1.0f), "", 10);
  EXPECT_EQ(hits.back().doc_id, "d0");
  EXPECT_FLOAT_EQ(hits.back().score, 0.0f);
}

TEST(QuantizedSearch, SemanticCapsAtFiveThousand) {
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  const size_t n = 6000;
  std::vector<std::string> ids;
  std::vector<float> rows;
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; ++i) {
    ids.push_back("doc" + std::to_string(i));
    for (int j = 0; j < 8; ++j) rows.push_back(rng() % 2 ? 1.0f : -1.0f);
  }
  idx.add_docs(ids, rows, std::vector<uint64_t>(n, 1), {}, Words(n, std::vector<std::string>{"word"}));
  idx.set_force_route("PureSemantic");
  const std::vector<float> q(8, 1.0f);
  const auto hits = idx.search_quantized(q, "", 10000);
  ASSERT_EQ(hits.size(), 5000u);
  // The kept hits are the closest ones: every left-out document is at least as far.
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  const float worst_kept = hits.back().score;
  std::set<std::string> kept;
  for (const auto& h : hits) kept.insert(h.doc_id);
  for (size_t i = 0; i < n; ++i) {
    if (kept.count(ids[i])) continue;
    int ones = 0;
    for (int j = 0; j < 8; ++j) ones += rows[i * 8 + j] > 0;
    EXPECT_LE(static_cast<float>(ones) / 8.0f, worst_kept);
  }
}

TEST(QuantizedSearch, PassagesAndMissingCodes) {
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  // d0 has three passages (0x00, 0xF0, 0xFF); d1 has none; d2 one passage (0x0F).
  std::vector<float> rows = {-1, -1, -1, -1, -1, -1, -1, -1,  //
                             -1, -1, -1, -1, 1, 1, 1, 1,      //
                             1, 1, 1, 1, 1, 1, 1, 1,          //
                             1, 1, 1, 1, -1, -1, -1, -1};
  idx.add_docs({"d0", "d1", "d2"}, rows, std::vector<uint64_t>{3, 0, 1}, {}, Words{{"alpha"}, {"beta"}, {"gamma"}});
  idx.set_force_route("PureSemantic");
  const std::vector<float> q = {-1, -1, -1, -1, 1, 1, 1, 1};  // 0xF0: d0's second passage
  auto hits = idx.search_quantized(q, "", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc_id, "d0");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[2].doc_id, "d1");  // passage count 0: no distance, score 0
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  EXPECT_FLOAT_EQ(hits[1].score, 0.0f);  // d2 = 0x0F is 8 bits away
}

TEST(QuantizedSearch, FullHybridExactPhraseAndNoOverlap) {
  CrystallineIndex idx = dim8_corpus();
  idx.set_force_route("FullHybrid");
  const std::vector<float> q(8, -1.0f);  // code 0x00: far from d0
  auto hits = idx.search_quantized(q, "Quartz Crystal", 10);
  ASSERT_EQ(hits.size(), 3u);
  // d0's text "quartz crystal lattice" holds the lowered query: exactly 1.0 before proximity,
  // and the proximity of the two adjacent terms (IDF 0.5 each: W = 1, span 2) lifts it.
  EXPECT_EQ(hits[0].doc_id, "d0");
  EXPECT_NEAR(hits[0].score, 1.0f + 0.25f / (std::log(2.0f) + 1.0f), 1e-6);
  // d2 shares no term: 0 (coverage 1, semantic 0 without a distance).
  EXPECT_EQ(hits[2].doc_id, "d2");
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  // d1 matches "quartz" (IDF 0.5 against a query mean of 0.5): coverage 0, surprise
  // ln 2 x 0.5 x 0.3 / 10; length factor 0.35 x 2 / (7 / 3) + 0.65.
  const float s = std::log(2.0f) * 0.5f * 0.3f / 10.0f;
  const float n = 0.35f * 2.0f / (7.0f / 3.0f) + 0.65f;
  EXPECT_NEAR(hits[1].score, (s * s + 1.0f) * s / n, 1e-7);

  // An empty query forced to FullHybrid: every text contains it.
  hits = idx.search_quantized(q, "", 10);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_FLOAT_EQ(h.score, 1.0f);
}

TEST(QuantizedSearch, DiffuseQueryCoverageAndCapitalWord) {
  // Five common terms (no IDF: mean 0.5 < 2.2) make the query diffuse.
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  idx.add_docs({"cap", "plain"}, std::vector<float>(16, 1.0f), std::vector<uint64_t>{1, 1}, {},
               Words{{"berlin", "filler"}, {"apple", "filler"}});
  idx.set_force_route("FullHybrid");
  const std::vector<float> q(8, 1.0f);  // both codes equal the query: e = 1
  const auto hits = idx.search_quantized(q, "Berlin apple banana cherry damson", 10);
  ASSERT_EQ(hits.size(), 2u);
  // Each document matches one term of mean IDF 0.5: coverage 0 + 0.35; surprise ln 2 x 0.5 x
  // 0.3 / 10; length factor 1.0 (both have 2 words). "cap" holds "berlin": factor 1.15.
  const float s = std::log(2.0f) * 0.5f * 0.3f / 10.0f;
  const float base = (1.0f - 0.35f) * ((s * s + 1.0f) * s / 1.0f) + 0.35f * 1.0f;
  EXPECT_EQ(hits[0].doc_id, "cap");
  EXPECT_NEAR(hits[0].score, base * 1.15f, 1e-6);
  EXPECT_NEAR(hits[1].score, base, 1e-6);
}

TEST(QuantizedSearch, PhraseFactor) {
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  idx.add_docs({"four", "three", "none"}, std::vector<float>(24, 1.0f), std::vector<uint64_t>{1, 1, 1}, {},
               Words{{"xx", "golden", "falcon", "rises", "slowly"},
                     {"golden", "falcon", "rises", "xx", "slowly"},
                     {"slowly", "rises", "falcon", "golden"}});
  idx.load_idf({"golden", "falcon", "rises", "slowly"}, {3.0f, 3.0f, 3.0f, 3.0f});
  idx.set_force_route("FullHybrid");
  const std::vector<float> q(8, 1.0f);
  // Five words: the 4-word run as written occurs in "four", only a 3-word run in "three"; the
  // whole query occurs nowhere (no exact-phrase score). "tonight" is unknown (IDF 0.5).
  const auto hits = idx.search_quantized(q, "Golden falcon rises slowly tonight", 10);
  std::map<std::string, float> base;
  // Strip the proximity factor to read the phrase factor: all three documents hold all four
  // terms, so coverage, surprise and length are equal; only the phrase factor and the span
  // differ.
  ASSERT_EQ(hits.size(), 3u);
  std::vector<std::string> terms = {"golden", "falcon", "rises", "slowly", "tonight"};
  for (const auto& h : hits) {
    const std::string text = h.doc_id == "four" ? "xx golden falcon rises slowly"
                             : h.doc_id == "three" ? "golden falcon rises xx slowly"
                                                   : "slowly rises falcon golden";
    // The term set's order is not fixed; the factor does not depend on it.
    base[h.doc_id] = h.score / proximity_factor(text, terms, idx.idf);
  }
  EXPECT_NEAR(base["four"] / base["none"], 1.25f, 1e-5);
  EXPECT_NEAR(base["three"] / base["none"], 1.15f, 1e-5);
  // Words as written: punctuation inside the run keeps the phrase from matching.
  const auto punct = idx.search_quantized(q, "Golden falcon, rises slowly tonight", 10);
  for (const auto& h : punct) {
    if (h.doc_id != "four") continue;
    EXPECT_NEAR(h.score / proximity_factor("xx golden falcon rises slowly", terms, idx.idf), base["none"], 1e-6);
  }
}

TEST(QuantizedSearch, CandidateLimitCutsBeforeProximity) {
  CrystallineIndex idx = dim8_corpus();
  idx.candidate_limit = 1;
  idx.set_force_route("FullHybrid");
  EXPECT_EQ(idx.search_quantized(std::vector<float>(8, 1.0f), "quartz crystal", 10).size(), 1u);
}

TEST(Proximity, Factors) {
  StringMap<float> idf{{"storm", 4.0f}, {"harbor", 5.0f}};
  const std::vector<std::string> terms = {"storm", "harbor"};
  EXPECT_NEAR(proximity_factor("the storm harbor", terms, idf), 1.0f + 0.25f * 27.0f / (std::log(2.0f) + 1.0f), 1e-5);
  std::string far = "storm";
  for (int i = 0; i < 99; ++i) far += " filler";
  far += " harbor";
  EXPECT_NEAR(proximity_factor(far, terms, idf), 1.0f + 0.25f * 27.0f / (std::log(101.0f) + 1.0f), 1e-5);
  EXPECT_NEAR(proximity_factor(far, terms, idf), 2.20f, 0.01f);
  // Pieces are trimmed of punctuation and lower-cased; the closest pair wins.
  EXPECT_NEAR(proximity_factor("storm x x (Harbor), storm!", terms, idf),
              1.0f + 0.25f * 27.0f / (std::log(2.0f) + 1.0f), 1e-5);
  // Default weights 0.5 + ... : 1.5 and 1.5 adjacent.
  StringMap<float> idf15{{"storm", 1.5f}, {"harbor", 1.5f}};
  EXPECT_NEAR(proximity_factor("storm harbor", terms, idf15), 1.7672f, 1e-4);
  // Fewer than 2 terms given or present: unchanged.
  EXPECT_EQ(proximity_factor("storm harbor", {"storm"}, idf), 1.0f);
  EXPECT_EQ(proximity_factor("storm stormy harbors", terms, idf), 1.0f);
  // An IDF sum of the present terms that is zero or negative: no boost; a positive one with a
  // negative term in it: the power of the sum (1.5 + -0.5 = 1).
  for (const auto& [storm, harbor, want] : {std::tuple{-2.0f, -3.0f, 1.0f}, std::tuple{-2.0f, 2.0f, 1.0f},
                                            std::tuple{1.5f, -0.5f, 1.0f + 0.25f / (std::log(2.0f) + 1.0f)}}) {
    StringMap<float> signed_idf{{"storm", storm}, {"harbor", harbor}};
    EXPECT_NEAR(proximity_factor("the storm harbor", terms, signed_idf), want, 1e-6) << storm << " " << harbor;
  }
}

TEST(QuantizedSearch, PostingsGiveTheSameHitsAsWordSetLookups) {
  // The crystalline index reads term membership from its postings; an engine without postings
  // looks every word set up. Both must rank alike, including a text-side id shifting numbers.
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  idx.index_document("text-only", "quartz crystal river");
  std::mt19937 rng(5);
  const std::vector<std::string> vocab = {"quartz", "crystal", "lattice", "granite", "river", "delta", "Quartz."};
  std::vector<std::string> ids;
  std::vector<float> rows;
  Words words;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("q" + std::to_string(i % 35));
    for (int j = 0; j < 8; ++j) rows.push_back(rng() % 2 ? 0.5f : -0.5f);
    std::vector<std::string> w;
    for (int k = 0; k < 2 + static_cast<int>(rng() % 6); ++k) w.push_back(vocab[rng() % vocab.size()]);
    words.push_back(w);
  }
  idx.add_docs(ids, rows, std::vector<uint64_t>(40, 1), {}, words);
  idx.load_idf({"quartz", "crystal", "river"}, {3.0f, 1.2f, 2.6f});
  const QuantizedCorpus with = idx.quantized_corpus();
  QuantizedCorpus without = idx.quantized_corpus();
  without.postings = nullptr;
  const std::vector<float> qe = {0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f, -0.5f};
  const std::vector<uint8_t> code = idx.quantize_embedding(qe);
  const QueryCode q{code, 8.0};
  for (const StringSet& terms : {StringSet{"quartz", "river"}, StringSet{"crystal", "lattice", "delta", "granite", "quartz"},
                                 StringSet{"absent"}, StringSet{}}) {
    auto same = [](const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc_id, b[i].doc_id);
        EXPECT_EQ(a[i].score, b[i].score);
      }
    };
    same(lexical_route(with, terms, 50, kCrystallinePolicy), lexical_route(without, terms, 50, kCrystallinePolicy));
    same(full_hybrid_route(with, q, terms, "quartz river", "Quartz river", 50, kCrystallinePolicy),
         full_hybrid_route(without, q, terms, "quartz river", "Quartz river", 50, kCrystallinePolicy));
  }
  EXPECT_FALSE(lexical_route(with, StringSet{"quartz"}, 50, kCrystallinePolicy).empty());
}

TEST(QuantizedSearch, TextSketchesNeverHideASubstring) {
  // The trigram sketches only skip substring tests that must fail: ranking with them equals
  // ranking with every text searched, for the exact query, the phrase windows and capital words,
  // on multi-byte and case-changed words, repeated ids, and enough hits for many boost chunks.
  CrystallineIndex idx;
  idx.set_corpus_mean(std::vector<float>(8, 0.0f));
  std::mt19937 rng(11);
  const std::vector<std::string> vocab = {"école",  "ÉCOLE",   "straße", "STRASSE", "δέλτα", "Δέλτα", "quartz",
                                          "Quartz", "crystal", "river",  "golden",  "falcon", "rises", "slowly",
                                          "berlin", "apple",   "x",      "ab",      "日本語"};
  std::vector<std::string> ids;
  std::vector<float> rows;
  Words words;
  const int n = 1500;
  for (int i = 0; i < n; ++i) {
    ids.push_back("s" + std::to_string(i % 1400));
    for (int j = 0; j < 8; ++j) rows.push_back(rng() % 2 ? 0.5f : -0.5f);
    std::vector<std::string> w;
    for (int k = 0; k < 2 + static_cast<int>(rng() % 7); ++k) w.push_back(vocab[rng() % vocab.size()]);
    words.push_back(w);
  }
  idx.add_docs(ids, rows, std::vector<uint64_t>(n, 1), {}, words);
  idx.load_idf({"école", "straße", "δέλτα", "golden", "falcon", "rises", "slowly"}, {3.0f, 2.5f, 2.8f, 3.0f, 3.0f, 3.0f, 3.0f});
  const QuantizedCorpus with = idx.quantized_corpus();
  ASSERT_NE(with.text_sketches, nullptr);
  ASSERT_EQ(with.text_sketches->size(), idx.doc_texts.size());
  QuantizedCorpus without = idx.quantized_corpus();
  without.text_sketches = nullptr;
  const std::vector<float> qe = {0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f, -0.5f};
  const std::vector<uint8_t> code = idx.quantize_embedding(qe);
  const QueryCode q{code, 8.0};
  struct Case {
    std::string query;
    StringSet terms;
  };
  const std::vector<Case> cases = {
      {"École straße", {"école", "straße"}},
      {"ÉCOLE STRASSE", {"école", "strasse"}},
      {"Δέλτα δέλτα quartz", {"δέλτα", "quartz"}},
      {"Golden falcon rises slowly tonight", {"golden", "falcon", "rises", "slowly", "tonight"}},
      {"Berlin Apple Quartz Crystal River", {"berlin", "apple", "quartz", "crystal", "river"}},
      {"日本語 river", {"日本語", "river"}},
      {"ab", {}},
      {"x ab", {"ab"}},
  };
  size_t exact = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    const std::string lowered = text::to_lower(k.query);
    for (const QuantizedPolicy& p : {kCrystallinePolicy, kHybridPolicy}) {
      const auto a = full_hybrid_route(with, q, k.terms, lowered, k.query, 2000, p);
      const auto b = full_hybrid_route(without, q, k.terms, lowered, k.query, 2000, p);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc_id, b[i].doc_id);
        EXPECT_EQ(a[i].score, b[i].score);
      }
    }
    for (const std::string& t : idx.doc_texts) exact += t.find(lowered) != std::string::npos;
  }
  EXPECT_GT(exact, 0u);  // some queries do occur in some texts
}

TEST(QuantizedSearch, CodesReadInDocumentOrderGiveTheHitsOfOffsetLookups) {
  // The semantic route reads the codes of the leading documents in code order end to end and
  // looks the others up through their passage offsets. Reading them all through the offsets
  // (documents_in_code_order 0) must give the same hits, or the same fault, on corpora of several
  // blocks: consistent batches, a document without passages, ids beyond the passage lists, a
  // document with several passages, and 16 views switched on over single-view codes.
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> batches;  // passage counts per batch
    size_t extra_ids = 0;                         // ids of the last batch without a count
    bool view16_after = false;                    // 16 views switched on after the batches
  };
  const std::vector<Case> cases = {
      {"one passage each", {std::vector<uint64_t>(3000, 1), std::vector<uint64_t>(2100, 1)}},
      {"empty document", {std::vector<uint64_t>(3000, 1), [] {
                            std::vector<uint64_t> c(1500, 1);
                            c[700] = 0;
                            return c;
                          }()}},
      {"ids beyond the lists", {std::vector<uint64_t>(2500, 1), std::vector<uint64_t>(1800, 1)}, 3},
      {"several passages", {std::vector<uint64_t>(2500, 1), {2, 1, 1, 3}}},
      {"16 views over single-view codes", {std::vector<uint64_t>(4500, 1)}, 0, true},
  };
  std::mt19937 rng(17);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CrystallineIndex idx;
    idx.set_corpus_mean(std::vector<float>(8, 0.0f));
    size_t doc = 0;
    for (size_t b = 0; b < k.batches.size(); ++b) {
      const std::vector<uint64_t>& counts = k.batches[b];
      const size_t ids_in_batch = counts.size() + (b + 1 == k.batches.size() ? k.extra_ids : 0);
      std::vector<std::string> ids;
      for (size_t i = 0; i < ids_in_batch; ++i) ids.push_back(std::to_string(doc++));
      uint64_t rows = 0;
      for (uint64_t c : counts) rows += c;
      std::vector<float> flat(rows * 8);
      for (float& x : flat) x = rng() % 2 ? 0.5f : -0.5f;
      idx.add_docs(ids, flat, counts, {}, Words(ids_in_batch));
    }
    if (k.view16_after) idx.set_view16(true, std::nullopt);
    const QuantizedCorpus ordered = idx.quantized_corpus();
    QuantizedCorpus looked_up = idx.quantized_corpus();
    looked_up.documents_in_code_order = 0;
    EXPECT_GT(ordered.documents_in_code_order, 0u);
    for (int query = 0; query < 3; ++query) {
      std::vector<float> qe(8);
      for (float& x : qe) x = rng() % 2 ? 0.5f : -0.5f;
      const std::vector<uint8_t> code = idx.quantize_embedding(qe);
      const QueryCode q{code, 8.0};
      for (const QuantizedPolicy& p : {kCrystallinePolicy, kHybridPolicy}) {
        for (uint64_t top_k : {10, 600, 5000}) {
          std::vector<SearchHit> a, b;
          bool a_faults = false, b_faults = false;
          try {
            a = semantic_route(ordered, q, top_k, p);
          } catch (const std::out_of_range&) {
            a_faults = true;
          }
          try {
            b = semantic_route(looked_up, q, top_k, p);
          } catch (const std::out_of_range&) {
            b_faults = true;
          }
          ASSERT_EQ(a_faults, b_faults) << top_k;
          ASSERT_EQ(a.size(), b.size()) << top_k;
          const auto at = std::mismatch(a.begin(), a.end(), b.begin(), [](const SearchHit& x, const SearchHit& y) {
            return x.doc_id == y.doc_id && x.score == y.score;
          });
          EXPECT_TRUE(at.first == a.end()) << "top " << top_k << ": first differing hit " << (at.first - a.begin())
                                           << " of " << a.size();
        }
      }
    }
  }
}

// ---- reads outside inconsistent tables ------------------------------------------------------

TEST(QuantizedBounds, InconsistentBatchesNeverReadOutside) {
  // Three ids, one word list, two passage counts, one embedding row; then the stride changes.
  CrystallineIndex idx = dim4_index();
  idx.add_docs({"a", "b", "c"}, std::vector<float>{1, 1, 1, 1}, std::vector<uint64_t>{5, 2}, {}, Words{{"alpha"}});
  idx.set_view16(true, std::nullopt);
  idx.add_docs({"d"}, std::vector<float>{1, -1, 1, -1, 9}, std::vector<uint64_t>{1}, {}, Words{{"alpha"}, {"beta"}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (bool view16 : {true, false}) {
    idx.set_view16(view16, std::nullopt);
    for (const char* route : {"PureLexical", "PureSemantic", "FullHybrid", ""}) {
      idx.set_force_route(route);
      for (const auto& q : {std::vector<float>{}, std::vector<float>{1, 1, 1, 1, 1, 1},
                            std::vector<float>{nan, INFINITY, -INFINITY, 0}}) {
        const auto hits = idx.search_quantized(q, "alpha beta", 100);
        EXPECT_LE(hits.size(), idx.doc_ids.size()) << route;
        for (const auto& h : hits) EXPECT_FALSE(std::isnan(h.score)) << route;
      }
    }
  }
}

TEST(QuantizedBounds, HybridPolicyFaultsWhereCrystallineStandsIn) {
  CrystallineIndex idx = dim4_index();
  idx.add_docs({"a", "b"}, std::vector<float>{1, 1, 1, 1}, std::vector<uint64_t>{1}, {}, Words{{"alpha"}});
  const QuantizedCorpus c = idx.quantized_corpus();
  const std::vector<uint8_t> code = idx.quantize_embedding(std::vector<float>{1, 1, 1, 1});
  const QueryCode q{code, 8.0};
  const StringSet terms{"alpha"};
  // Document "b" has no word set, passage count or code.
  EXPECT_EQ(lexical_route(c, terms, 10, kCrystallinePolicy).size(), 1u);
  EXPECT_THROW(lexical_route(c, terms, 10, kHybridPolicy), std::out_of_range);
  EXPECT_EQ(passage_maxsim_distance(c, q, 1, kCrystallinePolicy).distance, kNoDistance);
  EXPECT_THROW(passage_maxsim_distance(c, q, 1, kHybridPolicy), std::out_of_range);
  EXPECT_EQ(code_distance(c, q, 1, kCrystallinePolicy).distance, kNoDistance);  // one passage, outside the store
  EXPECT_THROW(code_distance(c, q, 1, kHybridPolicy), std::out_of_range);        // no passage count
  const std::vector<CodeDistance> ordered = {{0, 0.0}, {1, kNoDistance}};
  EXPECT_EQ(full_hybrid_rescore(c, ordered, terms, "alpha", "alpha", 8.0, 10, kCrystallinePolicy).size(), 1u);
  EXPECT_THROW(full_hybrid_rescore(c, ordered, terms, "alpha", "alpha", 8.0, 10, kHybridPolicy), std::out_of_range);

  // A 16-view distance over single-view codes: views outside the store add nothing, or fault.
  CrystallineIndex v16 = dim4_index();
  v16.add_docs({"a"}, std::vector<float>{1, 1, 1, 1}, std::vector<uint64_t>{1}, {}, Words{{"alpha"}});
  v16.set_view16(true, std::nullopt);
  const QuantizedCorpus c16 = v16.quantized_corpus();
  const std::vector<uint8_t> code16 = v16.quantize_embedding(std::vector<float>{1, 1, 1, 1});
  const QueryCode q16{code16, 8.0};
  // View 0 of the stored code is equal to the query's view 0 under offset -0.1 (all bits set):
  // one view of similarity 1 out of 16.
  EXPECT_DOUBLE_EQ(holographic_distance(c16, q16, 0, kCrystallinePolicy).distance, (1.0 - 1.0 / 16.0) * 8.0);
  EXPECT_THROW(holographic_distance(c16, q16, 0, kHybridPolicy), std::out_of_range);
}

TEST(QuantizedBounds, NanScoresSortLastOrFault) {
  CrystallineIndex idx = dim8_corpus();
  idx.load_idf({"quartz"}, {std::numeric_limits<float>::quiet_NaN()});
  idx.set_force_route("FullHybrid");
  const auto hits = idx.search_quantized(std::vector<float>(8, 1.0f), "quartz river", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FALSE(std::isnan(hits[0].score));
  EXPECT_TRUE(std::isnan(hits.back().score) || !std::isnan(hits[1].score));
  for (size_t i = 1; i < hits.size(); ++i)
    if (!std::isnan(hits[i].score)) {
      EXPECT_FALSE(std::isnan(hits[i - 1].score));
    }
  const QuantizedCorpus c = idx.quantized_corpus();
  const std::vector<CodeDistance> ordered = {{0, 0.0}, {1, 0.0}, {2, 0.0}};
  EXPECT_THROW(full_hybrid_rescore(c, ordered, StringSet{"quartz", "river"}, "quartz river", "quartz river", 8.0, 10,
                                   kHybridPolicy),
               std::domain_error);
}

}  // namespace
}  // namespace zir
