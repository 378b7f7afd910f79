// The hybrid engine's search against its crystalline twin on the same corpus: where the two are
// meant to agree (every route, single view, 16 views, passages) they give the same hits; each
// real difference is pinned: the route numbering, the query code's normalisation, internal
// faults where the crystalline side gives the no-distance value or skips, the NaN order of the
// re-scoring, and the proximity boost's text rebuilt from a word set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystalline/crystalline_index.h"
#include "crystalline/query_analysis.h"
#include "crystalline/quantized_routes.h"
#include "obx_dropin/hybrid_engine.h"

namespace zir {
namespace {

constexpr uint64_t kDim = 16;

// Captures standard error for its lifetime, also when a search throws.
struct QuietStderr {
  QuietStderr() { testing::internal::CaptureStderr(); }
  ~QuietStderr() { testing::internal::GetCapturedStderr(); }
};


struct Batch {
  std::vector<std::string> ids;
  std::vector<float> flat;
  std::vector<uint64_t> counts;
  std::vector<std::vector<std::string>> words;
};

// A small deterministic corpus: documents made of words from a fixed list, embeddings from a
// linear congruential generator; `passages` gives every third document that many passages.
Batch make_batch(uint64_t passages) {
  static const std::vector<std::string> vocab = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                                 "Theta", "iota",  "kappa", "lambda", "serial", "omega"};
  Batch b;
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<float>((state >> 8) & 0xFFFF) / 65536.0f - 0.5f;
  };
  for (int d = 0; d < 14; ++d) {
    b.ids.push_back("doc" + std::to_string(d));
    const uint64_t count = (passages > 1 && d % 3 == 0) ? passages : 1;
    b.counts.push_back(count);
    for (uint64_t p = 0; p < count * kDim; ++p) b.flat.push_back(next());
    std::vector<std::string> words;
    for (int w = 0; w < 3 + d % 5; ++w) words.push_back(vocab[(d * 7 + w * 5 + w * w) % vocab.size()]);
    if (d == 4) words = {"Alpha", "beta", "gamma", "delta,", "tail"};
    if (d == 9) words = {"serial", "12345", "alpha"};
    b.words.push_back(words);
  }
  return b;
}

const std::vector<std::string> kIdfWords = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "serial"};
const std::vector<float> kIdfScores = {3.1f, 2.4f, 2.6f, 2.3f, 1.2f, 0.9f, 1.4f, 4.0f};

struct Twins {
  HybridEngine hybrid = HybridEngine::create(kDim, std::vector<float>(kDim, 0.01f));
  CrystallineIndex crystalline;
};

// Both engines over one batch: dim components, every mean component `mean`, the IDF table given.
Twins make_twins_of(const Batch& b, bool view16, uint64_t dim, float mean, const std::vector<std::string>& idf_words,
                    const std::vector<float>& idf_scores) {
  Twins t{HybridEngine::create(dim, std::vector<float>(dim, mean)), CrystallineIndex()};
  t.crystalline.set_corpus_mean(std::vector<float>(dim, mean));
  t.crystalline.set_view16(view16, std::nullopt);
  t.crystalline.load_idf(idf_words, idf_scores);
  t.hybrid.view16_enabled = view16;
  t.hybrid.code_stride = (view16 ? kQuantizedViews : 1) * t.hybrid.code_bytes;
  t.hybrid.load_idf(idf_words, idf_scores);
  const std::vector<float> gammas(b.ids.size(), 1.0f);
  t.crystalline.add_docs(b.ids, b.flat, b.counts, gammas, b.words);
  QuietStderr quiet;
  t.hybrid.add_docs(b.ids, b.flat, b.counts, gammas, b.words);
  return t;
}

Twins make_twins(bool view16, uint64_t passages) {
  return make_twins_of(make_batch(passages), view16, kDim, 0.01f, kIdfWords, kIdfScores);
}

std::vector<float> query_embedding(float shift) {
  std::vector<float> q(kDim);
  for (uint64_t j = 0; j < kDim; ++j) q[j] = std::sin(static_cast<float>(j) * 1.7f + shift);
  return q;
}

std::vector<SearchHit> hybrid_search(HybridEngine& h, std::string_view query, std::vector<float> emb, uint64_t k) {
  QuietStderr quiet;
  return h.search_base(query, std::move(emb), k);
}

// Term sets iterate in a different order in each engine, so sums of IDFs may differ in their
// last bit: scores are compared with a small tolerance and ids by score.
void expect_same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  std::map<std::string, float> by_id;
  for (const auto& h : b) by_id[h.doc_id] = h.score;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(by_id.count(a[i].doc_id)) << what << ": " << a[i].doc_id;
    EXPECT_NEAR(a[i].score, by_id[a[i].doc_id], 1e-5f * std::max(1.0f, std::fabs(a[i].score))) << what;
    if (i > 0) {
      EXPECT_GE(a[i - 1].score + 1e-5f, a[i].score) << what;
    }
  }
}

TEST(HybridTwins, AgreeOnEveryRouteAndLayout) {
  struct Layout {
    bool view16;
    uint64_t passages;
  };
  const char* queries[] = {"alpha beta",
                           "Gamma delta epsilon zeta Theta",
                           "alpha beta gamma delta",
                           "serial 12345",
                           "",
                           "omegga iota",
                           "lambda kappa iota zeta epsilon theta omega alpha beta"};
  const char* routes[] = {"", "PureLexical", "PureSemantic", "FullHybrid"};
  for (const Layout layout : {Layout{false, 1}, Layout{true, 1}, Layout{false, 3}, Layout{true, 2}}) {
    Twins t = make_twins(layout.view16, layout.passages);
    for (const char* route : routes) {
      t.crystalline.set_force_route(route);
      t.hybrid.force_route = hybrid_route_from_name(route);
      for (const char* query : queries) {
        for (float shift : {0.0f, 2.0f}) {
          const std::string what = std::string("16view=") + (layout.view16 ? "1" : "0") + " passages=" +
                                   std::to_string(layout.passages) + " route='" + route + "' query='" + query + "'";
          const auto crystalline = t.crystalline.search_quantized(query_embedding(shift), query, 100);
          const auto hybrid = hybrid_search(t.hybrid, query, query_embedding(shift), 100);
          expect_same_hits(hybrid, crystalline, what);
          // The same route, in each engine's own numbering.
          const CrystallineRoute crystalline_route =
              t.crystalline.force_route != CrystallineRoute::None
                  ? t.crystalline.force_route
                  : analyze_query(query, QueryWordTables{t.crystalline.idf, t.crystalline.vocabulary,
                                                         t.crystalline.soundex_index})
                        .route;
          EXPECT_EQ(t.hybrid.last_route, hybrid_route_of(crystalline_route)) << what;
        }
      }
    }
  }
}

// One 8-component row per code byte: component j is +1 where bit j of `bits` is set, else -1, so
// that with a zero mean the row's code is `bits` in every view.
std::vector<float> row_of(uint8_t bits) {
  std::vector<float> row(8);
  for (int j = 0; j < 8; ++j) row[j] = ((bits >> j) & 1) != 0 ? 1.0f : -1.0f;
  return row;
}

Batch batch_of_codes(const std::vector<std::string>& ids, const std::vector<std::vector<uint8_t>>& passages,
                     const std::vector<std::vector<std::string>>& words) {
  Batch b{ids, {}, {}, words};
  for (const auto& codes : passages) {
    b.counts.push_back(codes.size());
    for (uint8_t bits : codes) {
      const std::vector<float> row = row_of(bits);
      b.flat.insert(b.flat.end(), row.begin(), row.end());
    }
  }
  return b;
}

// A first document with three passages: the single-passage documents after it own the codes
// numbered 3, 4 and 5, not 1, 2 and 3. Scored against its own code, B (whose code equals the
// query's) ranks first; read at its document number it would meet A's second passage (all bits
// apart) and rank last.
TEST(HybridTwins, SinglePassageDocumentsAreScoredAgainstTheirOwnCode) {
  const Batch b = batch_of_codes({"A", "B", "C", "D"}, {{0x3F, 0x00, 0x7F}, {0xFF}, {0xF0}, {0xAA}},
                                 {{"alpha"}, {"alpha"}, {"alpha"}, {"beta", "other"}});
  for (const bool view16 : {false, true}) {
    Twins t = make_twins_of(b, view16, 8, 0.0f, {"alpha", "beta"}, {1.0f, 3.0f});
    t.crystalline.set_force_route("FullHybrid");
    t.hybrid.force_route = HybridRoute::FullHybrid;
    const std::string what = view16 ? "16 views" : "one view";
    const auto crystalline = t.crystalline.search_quantized(row_of(0xFF), "alpha beta", 10);
    const auto hybrid = hybrid_search(t.hybrid, "alpha beta", row_of(0xFF), 10);
    ASSERT_EQ(crystalline.size(), 4u) << what;
    EXPECT_EQ(crystalline[0].doc_id, "B") << what;
    // Coverage 0.5 (alpha's IDF against the query's mean of 2) of a code similarity of 1.
    EXPECT_GT(crystalline[0].score, 0.5f) << what;
    expect_same_hits(hybrid, crystalline, what);
  }
}

// A document without passages has no code: it must not take the next document's, and the next
// document must find its own.
TEST(HybridTwins, DocumentWithoutPassagesHasNoCode) {
  const Batch b = batch_of_codes({"empty", "own"}, {{}, {0xFF}}, {{"alpha"}, {"alpha"}});
  for (const bool view16 : {false, true}) {
    Twins t = make_twins_of(b, view16, 8, 0.0f, {"alpha", "beta"}, {1.0f, 3.0f});
    const std::string what = view16 ? "16 views" : "one view";
    t.crystalline.set_force_route("PureSemantic");
    t.hybrid.force_route = HybridRoute::PureSemantic;
    const auto crystalline = t.crystalline.search_quantized(row_of(0xFF), "", 10);
    ASSERT_EQ(crystalline.size(), 2u) << what;
    EXPECT_EQ(crystalline[0].doc_id, "own") << what;
    EXPECT_EQ(crystalline[0].score, 1.0f) << what;
    EXPECT_EQ(crystalline[1].doc_id, "empty") << what;
    EXPECT_EQ(crystalline[1].score, 0.0f) << what;
    expect_same_hits(hybrid_search(t.hybrid, "", row_of(0xFF), 10), crystalline, what);

    // FullHybrid: both hold the same term; the one with a code of similarity 1 ranks first.
    t.crystalline.set_force_route("FullHybrid");
    t.hybrid.force_route = HybridRoute::FullHybrid;
    const auto mixed = t.crystalline.search_quantized(row_of(0xFF), "alpha beta", 10);
    ASSERT_EQ(mixed.size(), 2u) << what;
    EXPECT_EQ(mixed[0].doc_id, "own") << what;
    EXPECT_GT(mixed[0].score, mixed[1].score) << what;
    expect_same_hits(hybrid_search(t.hybrid, "alpha beta", row_of(0xFF), 10), mixed, what);
  }
}

TEST(HybridTwins, RouteNumbersDiffer) {
  Twins t = make_twins(false, 1);
  struct Case {
    const char* name;
    uint8_t hybrid, crystalline;
  };
  for (const Case c : {Case{"PureSemantic", 0, 1}, Case{"FullHybrid", 1, 2}, Case{"PureLexical", 2, 0},
                       Case{"none", 3, 3}}) {
    t.crystalline.set_force_route(c.name);
    t.hybrid.force_route = hybrid_route_from_name(c.name);
    EXPECT_EQ(static_cast<uint8_t>(t.hybrid.force_route), c.hybrid) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(t.crystalline.force_route), c.crystalline) << c.name;
  }
  // The analysis suggests the same route under both numberings.
  t.hybrid.force_route = HybridRoute::None;
  hybrid_search(t.hybrid, "serial number lookup", query_embedding(0), 5);
  EXPECT_EQ(static_cast<uint8_t>(t.hybrid.last_route), 2);
}

TEST(HybridTwins, QueryCodeNormalisationDiffers) {
  // Document "pos" lies above the mean in every component, "neg" below. A query with one
  // infinite component: the crystalline code (the passage rule) sets every bit and finds "pos";
  // the hybrid code divides by an infinite norm, sets no bit and finds "neg".
  const uint64_t dim = 8;
  HybridEngine h = HybridEngine::create(dim, std::vector<float>(dim, 0.0f));
  CrystallineIndex c;
  c.set_corpus_mean(std::vector<float>(dim, 0.0f));
  std::vector<float> flat(dim, 1.0f);
  flat.insert(flat.end(), dim, -1.0f);
  c.add_docs({"pos", "neg"}, flat, std::vector<uint64_t>{1, 1}, std::vector<float>{1, 1}, {{"w"}, {"w"}});
  {
    QuietStderr quiet;
    h.add_docs({"pos", "neg"}, flat, {1, 1}, {1, 1}, {{"w"}, {"w"}});
  }
  c.set_force_route("PureSemantic");
  h.force_route = HybridRoute::PureSemantic;

  std::vector<float> q(dim, 1.0f);
  q[3] = std::numeric_limits<float>::infinity();
  const auto ch = c.search_quantized(q, "", 2);
  const auto hh = hybrid_search(h, "", q, 2);
  ASSERT_EQ(ch.size(), 2u);
  ASSERT_EQ(hh.size(), 2u);
  EXPECT_EQ(ch[0].doc_id, "pos");
  EXPECT_FLOAT_EQ(ch[0].score, 1.0f);
  EXPECT_EQ(hh[0].doc_id, "neg");
  EXPECT_FLOAT_EQ(hh[0].score, 1.0f);
}

TEST(HybridTwins, FaultsWhereTheCrystallineSideCarriesOn) {
  // A query embedding shorter than dim: padded with zeros by the crystalline side, a fault in
  // the hybrid engine on both code routes (PureLexical never reads it).
  for (const char* route : {"PureSemantic", "FullHybrid", "PureLexical"}) {
    Twins t = make_twins(false, 1);
    t.crystalline.set_force_route(route);
    t.hybrid.force_route = hybrid_route_from_name(route);
    std::vector<float> short_q = query_embedding(0);
    short_q.pop_back();
    EXPECT_FALSE(t.crystalline.search_quantized(short_q, "alpha", 5).empty()) << route;
    if (std::string(route) == "PureLexical") {
      EXPECT_FALSE(hybrid_search(t.hybrid, "alpha", short_q, 5).empty());
    } else {
      EXPECT_THROW(hybrid_search(t.hybrid, "alpha", short_q, 5), std::length_error) << route;
      EXPECT_EQ(t.hybrid.last_route, hybrid_route_from_name(route));  // recorded before the fault
    }
  }
  {
    // A corpus mean shorter than dim.
    Twins t = make_twins(false, 1);
    t.hybrid.corpus_mean.pop_back();
    t.hybrid.force_route = HybridRoute::PureSemantic;
    EXPECT_THROW(hybrid_search(t.hybrid, "alpha", query_embedding(0), 5), std::length_error);
  }
  for (const uint64_t passages : {1, 3}) {
    // 16-view switched on after single-view codes were stored: the crystalline side scores the
    // codes outside the store as having no similarity; the hybrid engine faults, whether the
    // documents have one passage or several.
    Twins t = make_twins(false, passages);
    t.crystalline.set_view16(true, std::nullopt);
    t.hybrid.view16_enabled = true;
    t.hybrid.code_stride = kQuantizedViews * t.hybrid.code_bytes;
    for (const char* route : {"PureSemantic", "FullHybrid"}) {
      t.crystalline.set_force_route(route);
      t.hybrid.force_route = hybrid_route_from_name(route);
      EXPECT_EQ(t.crystalline.search_quantized(query_embedding(0), "alpha", 100).size(), 14u) << passages << route;
      EXPECT_THROW(hybrid_search(t.hybrid, "alpha", query_embedding(0), 100), std::out_of_range)
          << passages << route;
    }
  }
  {
    // A batch with more ids than word lists: the crystalline side skips the documents without
    // words; the hybrid engine faults on the routes that read them.
    Twins t = make_twins(false, 1);
    t.crystalline.add_docs({"extra"}, query_embedding(1), std::vector<uint64_t>{1}, std::vector<float>{1}, {});
    {
      QuietStderr quiet;
      t.hybrid.add_docs({"extra"}, query_embedding(1), {1}, {1}, {});
    }
    for (const char* route : {"PureLexical", "FullHybrid"}) {
      t.crystalline.set_force_route(route);
      t.hybrid.force_route = hybrid_route_from_name(route);
      EXPECT_FALSE(t.crystalline.search_quantized(query_embedding(0), "alpha", 100).empty()) << route;
      EXPECT_THROW(hybrid_search(t.hybrid, "alpha", query_embedding(0), 100), std::out_of_range) << route;
    }
    // PureSemantic reads ids, passage counts and offsets, and codes, all there: it still answers.
    t.hybrid.force_route = HybridRoute::PureSemantic;
    EXPECT_EQ(hybrid_search(t.hybrid, "alpha", query_embedding(0), 100).size(), 15u);
  }
}

TEST(HybridTwins, NotANumberScoreFaultsOnlyInTheHybridReScoring) {
  Twins t = make_twins(false, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  t.crystalline.load_idf({"alpha"}, {nan});
  t.hybrid.load_idf({"alpha"}, {nan});
  t.crystalline.set_force_route("FullHybrid");
  t.hybrid.force_route = HybridRoute::FullHybrid;
  const auto hits = t.crystalline.search_quantized(query_embedding(0), "alpha beta", 100);
  ASSERT_FALSE(hits.empty());
  EXPECT_TRUE(std::isnan(hits.back().score));  // NaN scores go last
  EXPECT_THROW(hybrid_search(t.hybrid, "alpha beta", query_embedding(0), 100), std::domain_error);
  // PureLexical tolerates them in both engines.
  t.crystalline.set_force_route("PureLexical");
  t.hybrid.force_route = HybridRoute::PureLexical;
  EXPECT_FALSE(hybrid_search(t.hybrid, "alpha beta", query_embedding(0), 100).empty());
}

TEST(HybridTwins, ProximityRebuildsAMissingTextFromTheWordSet) {
  Twins t = make_twins(false, 1);
  // Document 4 holds alpha, beta, gamma, delta; drop the texts from document 4 on.
  t.hybrid.doc_texts.resize(4);
  t.crystalline.doc_texts.resize(4);
  const std::vector<std::string> terms = {"alpha", "beta"};
  std::vector<SearchHit> hybrid_hits = {{"doc4", 1.0f}};
  std::vector<SearchHit> crystalline_hits = {{"doc4", 1.0f}};
  proximity_boost(t.hybrid.corpus(), hybrid_hits, terms, kHybridPolicy);
  proximity_boost(t.crystalline.quantized_corpus(), crystalline_hits, terms, kCrystallinePolicy);
  EXPECT_FLOAT_EQ(crystalline_hits[0].score, 1.0f);  // no text: unchanged
  EXPECT_GT(hybrid_hits[0].score, 1.0f);             // the word set joined by blanks is read
  // Beyond the word sets too: unchanged in both.
  t.hybrid.doc_word_sets.resize(4);
  hybrid_hits = {{"doc4", 1.0f}};
  proximity_boost(t.hybrid.corpus(), hybrid_hits, terms, kHybridPolicy);
  EXPECT_FLOAT_EQ(hybrid_hits[0].score, 1.0f);
}


// A batch with more word lists than ids shifts the word sets of later documents: entry d of
// doc_word_sets no longer belongs to document d. The lexical routes then read the word sets
// themselves, and both engines still agree.
TEST(HybridTwins, AgreeAfterMoreWordListsThanIds) {
  Twins t = make_twins(false, 1);
  const std::vector<std::vector<std::string>> words = {{"alpha", "omega"}, {"beta", "omega"}};
  t.crystalline.add_docs({"x"}, query_embedding(3), std::vector<uint64_t>{1}, std::vector<float>{1}, words);
  t.crystalline.add_docs({"y"}, query_embedding(4), std::vector<uint64_t>{1}, std::vector<float>{1}, {{"omega"}});
  {
    QuietStderr quiet;
    t.hybrid.add_docs({"x"}, query_embedding(3), {1}, {1}, words);
    t.hybrid.add_docs({"y"}, query_embedding(4), {1}, {1}, {{"omega"}});
  }
  EXPECT_FALSE(t.hybrid.postings_match_word_sets);
  EXPECT_EQ(t.hybrid.inverted_index.at("omega").back(), 15u);  // document "y" is number 15
  for (const char* route : {"PureLexical", "FullHybrid"}) {
    t.crystalline.set_force_route(route);
    t.hybrid.force_route = hybrid_route_from_name(route);
    for (const char* query : {"omega", "beta omega", "alpha"}) {
      expect_same_hits(hybrid_search(t.hybrid, query, query_embedding(0), 100),
                       t.crystalline.search_quantized(query_embedding(0), query, 100),
                       std::string(route) + " " + query);
    }
  }
}

// Without a hyperdimensional part the public search asks the routes for top_k hits only; it
// must give the first top_k hits of the base ranking of min(documents, 10,000) and print the
// same lines.
TEST(HybridSearch, IsTheFirstTopKOfTheBaseRanking) {
  for (const bool view16 : {false, true}) {
    Twins t = make_twins(view16, view16 ? 2 : 1);
    for (const char* route : {"PureLexical", "PureSemantic", "FullHybrid", ""}) {
      t.hybrid.force_route = hybrid_route_from_name(route);
      for (const char* query : {"alpha beta", "nothing here", "Gamma delta epsilon zeta Theta", ""}) {
        for (uint64_t k : {0u, 1u, 3u, 100u}) {
          const std::string what = std::string(route) + " '" + query + "' k=" + std::to_string(k);
          testing::internal::CaptureStderr();
          std::vector<SearchHit> base = t.hybrid.search_base(query, query_embedding(1), t.hybrid.num_documents);
          const std::string base_lines = testing::internal::GetCapturedStderr();
          if (base.size() > k) base.resize(k);
          testing::internal::CaptureStderr();
          const std::vector<SearchHit> hits = t.hybrid.search(query, query_embedding(1), k);
          EXPECT_EQ(testing::internal::GetCapturedStderr(), base_lines) << what;
          ASSERT_EQ(hits.size(), base.size()) << what;
          for (size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].doc_id, base[i].doc_id) << what;
            EXPECT_EQ(hits[i].score, base[i].score) << what;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zir
