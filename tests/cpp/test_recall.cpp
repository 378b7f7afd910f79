// Tests of recall below the Python layer: the IDF cache against a refreshed copy of the index,
// the index left unchanged by queries, passage embeddings, the substring search and sketches,
// ranking, and the query-id boost.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/radix_order.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/first_positions.h"
#include "crystalline/idf_cache.h"
#include "crystalline/recall.h"
#include "engine/recall.h"

namespace zir {
namespace {

std::map<std::string, float> as_map(const std::vector<SearchHit>& hits) {
  std::map<std::string, float> m;
  for (const auto& h : hits) m[h.doc_id] = h.score;
  return m;
}

// Same documents and scores; sums over hash sets may differ in their last bit between runs.
void expect_same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b, const char* query) {
  const auto ma = as_map(a);
  const auto mb = as_map(b);
  ASSERT_EQ(ma.size(), mb.size()) << query;
  for (const auto& [id, score] : ma) {
    ASSERT_EQ(mb.count(id), 1u) << query << ": " << id;
    EXPECT_NEAR(score, mb.at(id), 1e-6f * std::max(1.0f, std::fabs(score))) << query << ": " << id;
  }
}

CrystallineIndex small_index() {
  CrystallineIndex idx;  // no tokenizer: the word side only
  idx.index_document("a", "The zephyr quorum lattice murmur sails past the harbor");
  idx.index_document("b", "Lattice murmur of the harbor, and the zephyr");
  idx.index_document("c", "A serial number 48211 and a password");
  idx.index_document("d", "Nothing to see here at all");
  idx.index_document("e", "alpha_ beta gamma zephyr zephyr zephyr");
  return idx;
}

const char* const kQueries[] = {"zephyr harbor",  "lattice murmur zephyr quorum", "serial 48211", "zephir",
                                "the",            "",                             "alpha beta",   "nothing here",
                                "password reset", "unknownword"};

TEST(RecallCache, SameHitsAsARefreshedCopyAndLeavesTheIndexAsItWas) {
  CrystallineIndex idx = small_index();
  IdfCache cache;
  for (const char* q : kQueries) {
    CrystallineIndex copy = idx.clone();
    copy.refresh_idf();
    ASSERT_FALSE(copy.idf_dirty);
    IdfCache copy_cache;  // reads the copy's own refreshed tables
    expect_same_hits(recall(idx, cache, q, 100, std::nullopt), recall(copy, copy_cache, q, 100, std::nullopt), q);
  }
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_TRUE(idx.text_idf.empty());
  EXPECT_TRUE(idx.text_soundex_index.empty());
}

TEST(RecallCache, FollowsChangesAndRebuildsOnlyWhenItCannot) {
  CrystallineIndex idx = small_index();
  IdfCache cache;
  (void)recall(idx, cache, "zephyr", 10, std::nullopt);
  (void)recall(idx, cache, "harbor", 10, std::nullopt);
  EXPECT_EQ(cache.rebuilds(), 1u);
  EXPECT_EQ(cache.updates(), 0u);
  idx.index_document("f", "zephyr again");
  (void)recall(idx, cache, "zephyr", 10, std::nullopt);
  idx.set_doc_embedding("a", {1.0f, 0.0f});
  (void)recall(idx, cache, "zephyr", 10, std::nullopt);
  EXPECT_EQ(cache.rebuilds(), 1u);
  EXPECT_EQ(cache.updates(), 2u);
  EXPECT_EQ(as_map(recall(idx, cache, "again zephyr", 10, std::nullopt)).count("f"), 1u);
  // A change that names no document cannot be followed.
  idx.load_idf({"x"}, {1.0f});
  (void)recall(idx, cache, "zephyr", 10, std::nullopt);
  EXPECT_EQ(cache.rebuilds(), 2u);
  // Another index object with the same contents is never served from this cache's pointers.
  CrystallineIndex other = idx.clone();
  (void)recall(other, cache, "zephyr", 10, std::nullopt);
  EXPECT_EQ(cache.rebuilds(), 3u);
  idx.clear();
  EXPECT_TRUE(recall(idx, cache, "zephyr", 10, std::nullopt).empty());
  idx.index_document("g", "zephyr after clear");
  EXPECT_EQ(as_map(recall(idx, cache, "zephyr", 10, std::nullopt)).size(), 1u);
}

// Random indexing, re-indexing (a document can change twice between queries), streaming and
// embedding changes between queries: a cache that follows the index answers as a cache built
// afresh on the index as it stands and as a refreshed copy of it. Short texts make the stored
// texts move in memory as the store grows; words ending in '_' share a normalised word.
TEST(RecallCache, FollowingAnswersAsAFreshBuild) {
  const std::vector<std::string> vocab = {
      "zephyr", "quorum",  "lattice", "murmur", "obelisk", "saffron", "tundra", "vortex", "walnut", "harbor",
      "glacier", "mosaic", "nebula",  "orchid", "pewter",  "ripple",  "sonnet", "thimble", "the",   "and",
      "alpha",  "alpha_",  "alpha__", "beta_",  "beta",    "48211",   "serial", "password"};
  const std::vector<std::string> queries = {
      "zephyr harbor", "alpha beta", "alpha_ quorum", "zephir", "the and", "serial 48211", "password reset",
      "zephyr quorum lattice murmur", "obelisk saffron tundra", "unknownword", "", "beta"};
  std::mt19937 rng(7);
  auto text = [&] {
    std::string t;
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) t.push_back(' ');
      t.append(vocab[rng() % vocab.size()]);
    }
    return t;
  };
  CrystallineIndex idx;
  IdfCache cache;
  size_t checked = 0;
  for (int step = 0; step < 600; ++step) {
    std::string id = "d";
    id += std::to_string(rng() % 40);
    const unsigned op = rng() % 10;
    if (op < 6) {
      idx.index_document(id, text());
    } else if (op == 6) {
      idx.stream_document(id, text(), 8);
    } else if (op == 7) {
      idx.set_doc_embedding(id, {static_cast<float>(rng() % 5) / 4.0f, 0.5f});
    } else if (op == 8) {
      idx.set_passage_embeddings(id, rng() % 2 ? std::vector<std::vector<float>>{} : std::vector<std::vector<float>>{{0.25f, 1.0f}});
    } else {
      const std::string& q = queries[rng() % queries.size()];
      const std::vector<float> qe = {1.0f, 0.5f};
      const std::optional<std::span<const float>> emb =
          rng() % 2 ? std::optional<std::span<const float>>(std::span<const float>(qe)) : std::nullopt;
      const size_t k = rng() % 2 ? 3 : 100;
      IdfCache fresh;
      CrystallineIndex copy = idx.clone();
      copy.refresh_idf();
      IdfCache copy_cache;
      const auto got = recall(idx, cache, q, k, emb);
      std::string label = q;
      label += " @";
      label += std::to_string(step);
      if (k == 100) {  // with a cut, equal scores at the cut may be kept differently
        expect_same_hits(got, recall(idx, fresh, q, k, emb), label.c_str());
        expect_same_hits(got, recall(copy, copy_cache, q, k, emb), label.c_str());
      }
      EXPECT_EQ(got.size(), recall(idx, fresh, q, k, emb).size()) << label;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30u);
  EXPECT_EQ(cache.rebuilds(), 1u);  // every change after the first query was followed
  EXPECT_TRUE(idx.idf_dirty);
  EXPECT_TRUE(idx.text_idf.empty());
  EXPECT_TRUE(idx.text_soundex_index.empty());
}

TEST(RecallRoutes, PassagesReplaceTheDocumentEmbeddingOnTheMainRoute) {
  CrystallineIndex idx;
  idx.index_document("p", "first text");
  idx.index_document("q", "second text");
  idx.set_doc_embedding("p", {1.0f, 0.0f});
  idx.set_passage_embeddings("p", {{0.0f, 0.5f}, {0.0f, 0.25f}});
  idx.set_doc_embedding("q", {1.0f, 0.0f});
  IdfCache cache;
  const std::vector<float> query = {1.0f, 1.0f};
  // An unknown word: every document is a candidate with weight 1, scored semantically.
  const auto hits = as_map(recall(idx, cache, "qqqqq", 10, std::span<const float>(query)));
  EXPECT_FLOAT_EQ(hits.at("p"), 0.5f);  // best passage, not the document embedding (1.0)
  EXPECT_FLOAT_EQ(hits.at("q"), 1.0f);
  // The semantic route (common words, a query vector) reads document embeddings only.
  const auto semantic = as_map(recall(idx, cache, "text", 10, std::span<const float>(query)));
  EXPECT_FLOAT_EQ(semantic.at("p"), 1.0f);
}

TEST(SemanticDocScore, DocIdOrderMissingEmbeddingsAndShortVectors) {
  CrystallineIndex idx;
  idx.set_doc_embedding("x", {1.0f, 2.0f, 3.0f});
  idx.set_doc_embedding("y", {-1.0f, 0.0f});
  const std::vector<float> q = {1.0f, 1.0f};
  const auto hits = semantic_doc_score(idx, {"y", "missing", "x"}, q);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "y");
  EXPECT_EQ(hits[0].score, 0.0f);
  EXPECT_EQ(hits[1].doc_id, "x");
  EXPECT_FLOAT_EQ(hits[1].score, 3.0f);  // over the first two components only
}

TEST(ContainsBytes, AgreesWithFindOnRandomTexts) {
  std::mt19937 rng(42);
  const std::string alphabet = "ab c";
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 80, ' ');
    for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    std::string needle(rng() % 7, ' ');
    for (auto& ch : needle) ch = alphabet[rng() % alphabet.size()];
    const bool expected = text.find(needle) != std::string::npos;
    ASSERT_EQ(contains_bytes(text, needle), expected) << '"' << text << "\" / \"" << needle << '"';
    if (expected) {
      ASSERT_TRUE(TrigramSketch::of(text).may_contain(TrigramSketch::of(needle)));
    }
  }
}

// find_bytes gives std::string_view::find's answer from every start offset (past the end too),
// for needles up to longer than a 16-byte block and matches on both sides of block bounds;
// bytes above 0x7f are in the alphabet so that signed comparisons would show.
TEST(FindBytes, AgreesWithFindFromEveryOffset) {
  std::mt19937 rng(7);
  const std::string alphabet = "aab \xc3\xa9";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 70, ' ');
    for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    std::string needle;
    if (rng() % 3 == 0 && !text.empty()) {  // a piece of the text itself: a match is certain
      const size_t at = rng() % text.size();
      needle = text.substr(at, rng() % 20);
    } else {
      needle.assign(rng() % 5, ' ');
      for (auto& ch : needle) ch = alphabet[rng() % alphabet.size()];
    }
    const std::string_view t(text);
    for (size_t from = 0; from <= text.size() + 1; ++from)
      ASSERT_EQ(find_bytes(t, needle, from), t.find(needle, from))
          << '"' << text << "\" / \"" << needle << "\" from " << from;
  }
}

TEST(RankAndCut, StableForTiesNaNLastAndCut) {
  std::vector<RankedEntry> e = {{0.5f, 0, 0}, {std::nanf(""), 1, 1}, {0.9f, 2, 2}, {0.5f, 3, 3}, {-1.0f, 4, 4}};
  auto all = e;
  rank_and_cut(all, 10);
  std::vector<uint32_t> refs;
  for (const auto& x : all) refs.push_back(x.ref);
  EXPECT_EQ(refs, (std::vector<uint32_t>{2, 0, 3, 4, 1}));
  rank_and_cut(e, 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ref, 2u);
  EXPECT_EQ(e[1].ref, 0u);
}

// Values drawn mostly from a few repeated ones (ties), with both zeros, infinities, NaNs of both
// signs, subnormals and the extremes among them.
template <class Float>
std::vector<Float> tie_heavy_values(std::mt19937& rng, size_t n) {
  using L = std::numeric_limits<Float>;
  const std::vector<Float> special = {Float{0},        -Float{0},       L::infinity(),  -L::infinity(),
                                      L::quiet_NaN(),  -L::quiet_NaN(), L::denorm_min(), -L::denorm_min(),
                                      L::max(),        L::lowest(),     L::min(),        Float{1}};
  std::vector<Float> repeated;
  for (int i = 0; i < 20; ++i) repeated.push_back(static_cast<Float>(static_cast<int>(rng() % 2001) - 1000) / 7);
  std::vector<Float> out(n);
  for (Float& x : out) {
    const uint32_t pick = rng() % 10;
    x = pick == 0 ? special[rng() % special.size()]
        : pick < 6 ? repeated[rng() % repeated.size()]
                   : std::ldexp(static_cast<Float>(rng()) / static_cast<Float>(rng.max()) - Float{0.5},
                                static_cast<int>(rng() % 200) - 100);
  }
  return out;
}

template <class Key>
std::vector<uint32_t> order_of(const std::vector<Key>& keys) {
  return radix_order<Key>(keys.size(), [&](size_t i) { return keys[i]; });
}

TEST(RadixOrder, AscendingKeysOrderNumbersAsComparisonsDo) {
  // Ascending number, -0 equal to +0, NaN after everything, ties by position: the order a stable
  // comparison sort gives.
  auto reference = [](const auto& v) {
    std::vector<uint32_t> order(v.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
      if (na || nb) return !na && nb;
      return v[a] < v[b];
    });
    return order;
  };
  std::mt19937 rng(5);
  for (size_t n : {0, 1, 2, 300, 5000}) {
    const std::vector<float> f = tie_heavy_values<float>(rng, n);
    std::vector<uint32_t> fk(n);
    for (size_t i = 0; i < n; ++i) fk[i] = ascending_key(f[i]);
    EXPECT_EQ(order_of(fk), reference(f)) << n << " floats";
    const std::vector<double> d = tie_heavy_values<double>(rng, n);
    std::vector<uint64_t> dk(n);
    for (size_t i = 0; i < n; ++i) dk[i] = ascending_key(d[i]);
    EXPECT_EQ(order_of(dk), reference(d)) << n << " doubles";
  }
  // Keys that differ in one byte only, and keys that are all equal.
  const std::vector<uint64_t> one_byte = {0x500, 0x100, 0x300, 0x100, 0x200};
  EXPECT_EQ(order_of(one_byte), (std::vector<uint32_t>{1, 3, 4, 2, 0}));
  const std::vector<uint32_t> equal(7, 42);
  EXPECT_EQ(order_of(equal), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(RadixOrder, RefusesPositionsBeyond32Bits) {
  // 2^32 positions already need a 33rd bit: refused before any key is read or room taken.
  for (const size_t n : {size_t{1} << 32, (size_t{1} << 32) + 1}) {
    size_t keys_read = 0;
    try {
      radix_order<uint32_t>(n, [&](size_t) { return static_cast<uint32_t>(++keys_read); });
      ADD_FAILURE() << n << " positions were ordered";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "radix order: 2^32 or more keys");
    }
    EXPECT_EQ(keys_read, 0u) << n;
  }
}

TEST(RankAndCut, LongListsRankAsTheComparisonDoes) {
  // Highest score first, NaN after -inf, equal scores (+0 and -0 alike) by ascending order. Lists
  // long enough for the radix path, with orders ascending (gaps included) and shuffled.
  auto better = [](const RankedEntry& a, const RankedEntry& b) {
    const bool na = std::isnan(a.score), nb = std::isnan(b.score);
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    return a.order < b.order;
  };
  std::mt19937 rng(9);
  for (const bool shuffled : {false, true}) {
    for (size_t n : {1023, 1024, 4000}) {
      const std::vector<float> scores = tie_heavy_values<float>(rng, n);
      std::vector<RankedEntry> entries(n);
      uint32_t order = 0;
      for (size_t i = 0; i < n; ++i) {
        order += 1 + rng() % 3;
        entries[i] = {scores[i], order, static_cast<uint32_t>(i)};
      }
      if (shuffled) std::shuffle(entries.begin(), entries.end(), rng);
      std::vector<RankedEntry> expected = entries;
      std::sort(expected.begin(), expected.end(), better);
      rank_and_cut(entries, n);
      ASSERT_EQ(entries.size(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(entries[i].ref, expected[i].ref) << "n " << n << ", shuffled " << shuffled << ", at " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(entries[i].score), std::bit_cast<uint32_t>(expected[i].score));
      }
    }
  }
}

TEST(FirstPositions, FirstPlaceOfEveryIdAndNoneForOthers) {
  // Against a map of first places: many repeated ids (long, short, empty, sharing prefixes),
  // enough of them that probes run past colliding slots.
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 17, 20000}) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 4;
      ids.push_back(pick == 0   ? std::string()
                    : pick == 1 ? "doc" + std::to_string(rng() % (n / 2 + 1))
                                : "a-rather-long-document-identifier/" + std::to_string(rng() % n));
    }
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < ids.size(); ++i) first.try_emplace(ids[i], i);
    const FirstPositions positions(ids);
    for (const std::string& id : ids) ASSERT_EQ(positions.of(id), first.at(id)) << id;
    for (const char* absent : {"doc-1", "a-rather-long-document-identifier/", "zzz"})
      EXPECT_EQ(positions.of(absent), first.count(absent) != 0 ? first.at(absent) : SIZE_MAX) << absent;
  }
}

TEST(QueryIdTarget, PatternCases) {
  EXPECT_EQ(query_id_target("xctx12_query34"), "ctx12_doc34");
  EXPECT_EQ(query_id_target("ctx1_queryctx2_query3"), "ctx2_doc3");
  EXPECT_EQ(query_id_target("ctx\u0663_query\u0664"), "ctx\u0663_doc\u0664");
  for (const char* no : {"query7", "ctx_query1", "ctx1_query", "ctx1_query1x", "ctx1-query1", ""}) {
    EXPECT_FALSE(query_id_target(no).has_value()) << no;
  }
}

TEST(ApplyQueryIdBoost, LiftsMergesAndCuts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits = {{"a", 0.9f}, {"b", 0.8f}, {"a", 0.7f}, {"c", nan}, {"ctx1_doc2", 0.1f}};
  auto out = apply_query_id_boost("ctx1_query2", hits, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].doc_id, "ctx1_doc2");  // beyond top_k, lifted in
  EXPECT_FLOAT_EQ(out[0].score, 0.901f);
  EXPECT_EQ(out[1].doc_id, "a");
  // The first top_k hits are merged by id (the later one wins) and re-sorted.
  out = apply_query_id_boost("none", hits, 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].doc_id, "b");
  EXPECT_EQ(out[1].doc_id, "a");
  EXPECT_FLOAT_EQ(out[1].score, 0.7f);
  EXPECT_TRUE(apply_query_id_boost("ctx1_query2", {}, 5).empty());
  EXPECT_TRUE(apply_query_id_boost("ctx1_query2", hits, 0).empty());
  EXPECT_EQ(recall_candidate_count(3, false), 3u);
  EXPECT_EQ(recall_candidate_count(3, true), 100u);
  EXPECT_EQ(recall_candidate_count(11, true), 110u);
  EXPECT_EQ(recall_candidate_count(std::numeric_limits<uint64_t>::max(), true), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace zir
