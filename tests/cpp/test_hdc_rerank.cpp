// Hyperdimensional re-ranking: score concentration on hand-computed lists, and blends of base
// scores with entity or attribute similarities against values worked out from the formulas in
// double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "obx_dropin/hdc_rerank.h"

namespace zir {
namespace {

double concentration(const std::vector<double>& s) {
  double sum = 0;
  for (double x : s) sum += x;
  if (s.empty() || sum == 0) return 0;
  double h = 0;
  for (double x : s)
    if (x / sum > 0) h -= x / sum * std::log(x / sum);
  return s.size() > 1 ? 1 - h / std::log(static_cast<double>(s.size())) : 1.0;
}

std::vector<SearchHit> hits(const std::vector<std::pair<std::string, float>>& xs) {
  std::vector<SearchHit> out;
  for (const auto& [id, s] : xs) out.push_back({id, s});
  return out;
}

TEST(ScoreConcentration, HandComputed) {
  struct Case {
    std::vector<float> scores;
    double want;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{2, 2}, 0.0},
      {{3, 1}, 1 - (0.75 * std::log(4.0 / 3) + 0.25 * std::log(4.0)) / std::log(2.0)},  // about 0.1887
      {{5}, 1.0},
      {{0, 0}, 0.0},
      {{1, 0, 0}, 1.0},
      {{1, 2, 3, 4}, concentration({1, 2, 3, 4})},
      {{0.5f, 0.5f, 0.5f}, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<SearchHit> h;
    for (float s : c.scores) h.push_back({"x", s});
    EXPECT_NEAR(score_concentration(h), c.want, 1e-6) << c.scores.size() << " scores";
  }
  EXPECT_NEAR(score_concentration(hits({{"a", 3}, {"b", 1}})), 0.1887, 1e-4);
}

struct EntityFixture {
  HdcState hdc = HdcState::create();
  std::vector<float> q;
  EntityFixture() {
    std::mt19937 gen(21);
    std::normal_distribution<float> nd;
    for (int k = 0; k < 384; ++k) q.push_back(nd(gen));
    std::vector<float> neg = q;
    for (auto& x : neg) x = -x;
    hdc.register_entity("a", q);    // similarity 1 to the query
    hdc.register_entity("b", neg);  // the complement: similarity 0
  }
};

TEST(HdcRerank, EntityBlendMatchesFormula) {
  EntityFixture f;
  // "c" has no entity: neutral similarity 0.5.
  auto base = hits({{"b", 3}, {"c", 2}, {"a", 1}});
  auto out = hdc_rerank(f.hdc, "ignored", f.q, base, 10);
  const double cb = concentration({3, 2, 1});
  const double ch = concentration({0, 0.5, 1});
  const double wb = cb / (cb + ch), wh = ch / (cb + ch);
  // Normalised base: b 1, c 0.5, a 0; normalised similarity: b 0, c 0.5, a 1.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].doc_id, "a");
  EXPECT_NEAR(out[0].score, wh, 1e-5);
  EXPECT_EQ(out[1].doc_id, "c");
  EXPECT_NEAR(out[1].score, 0.5 * wh + 0.5 * wb, 1e-5);
  EXPECT_EQ(out[2].doc_id, "b");
  EXPECT_NEAR(out[2].score, wb, 1e-5);

  auto cut = hdc_rerank(f.hdc, "", f.q, base, 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].doc_id, "a");
}

TEST(HdcRerank, EdgeBlends) {
  EntityFixture f;
  // One hit: both lists normalise to 0.5 and the weights add up to 1.
  auto single = hdc_rerank(f.hdc, "", f.q, hits({{"a", 0.7f}}), 10);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FLOAT_EQ(single[0].score, 0.5f);

  // Base 1, 0, 0 and three equal (neutral) similarities: weight 1 on the base list.
  auto base_only = hdc_rerank(f.hdc, "", f.q, hits({{"x", 1}, {"y", 0}, {"z", 0}}), 10);
  ASSERT_EQ(base_only.size(), 3u);
  EXPECT_EQ(base_only[0].doc_id, "x");
  EXPECT_NEAR(base_only[0].score, 1.0, 1e-6);
  EXPECT_NEAR(base_only[1].score, 0.0, 1e-6);
  EXPECT_NEAR(base_only[2].score, 0.0, 1e-6);
  EXPECT_EQ(base_only[1].doc_id, "y") << "ties keep the base order";

  // Base scores all 0: the ranking follows the normalised similarities alone.
  auto sims_only = hdc_rerank(f.hdc, "", f.q, hits({{"b", 0}, {"c", 0}, {"a", 0}}), 10);
  ASSERT_EQ(sims_only.size(), 3u);
  const char* order[] = {"a", "c", "b"};
  const float want[] = {1.0f, 0.5f, 0.0f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sims_only[i].doc_id, order[i]);
    EXPECT_FLOAT_EQ(sims_only[i].score, want[i]);
  }

  EXPECT_TRUE(hdc_rerank(f.hdc, "", f.q, {}, 10).empty());
}

TEST(HdcRerank, AttributePath) {
  HdcState hdc = HdcState::create();  // no entities: the attribute path
  hdc.add_hdc_document("d1", std::vector<HdcAttribute>{{"color", "red"}});
  hdc.add_hdc_document("d2", std::vector<HdcAttribute>{{"color", "blue"}});
  const size_t memory = hdc.item_memory.size();
  // "color red" binds to exactly d1's vector; "ab" is too short and "unknown" is not in memory.
  auto out = hdc_rerank(hdc, "color\u00a0ab red unknown", {}, hits({{"d3", 3}, {"d2", 2}, {"d1", 1}}), 10);
  EXPECT_EQ(hdc.item_memory.size(), memory) << "re-ranking adds nothing to item memory";
  Hypervector query = hdc.item_vector("color");
  query.xor_with(hdc.item_vector("red"));
  const double s2 = hamming_similarity(hdc.doc_vectors.at("d2"), query);
  // Similarities: d3 0 (no attribute vector), d2 s2, d1 1.
  const double cb = concentration({3, 2, 1}), ch = concentration({0, s2, 1});
  const double wb = cb / (cb + ch), wh = ch / (cb + ch);
  std::map<std::string, double> want = {{"d3", wb}, {"d2", s2 * wh + 0.5 * wb}, {"d1", wh}};
  ASSERT_EQ(out.size(), 3u);
  for (const auto& h : out) EXPECT_NEAR(h.score, want.at(h.doc_id), 1e-5) << h.doc_id;
  EXPECT_GE(out[0].score, out[1].score);
  EXPECT_GE(out[1].score, out[2].score);

  // Only short words: every hit meets its own random query vector, close to 0.5 and changing.
  hdc.add_hdc_document("d3", std::vector<HdcAttribute>{{"shape", "round"}});
  auto b = hits({{"d1", 1}, {"d2", 1}, {"d3", 1}});
  auto r1 = hdc_rerank(hdc, "a bc", {}, b, 10);
  auto r2 = hdc_rerank(hdc, "a bc", {}, b, 10);
  ASSERT_EQ(r1.size(), 3u);
  bool changed = false;
  for (size_t i = 0; i < 3; ++i) changed |= r1[i].doc_id != r2[i].doc_id || r1[i].score != r2[i].score;
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace zir
