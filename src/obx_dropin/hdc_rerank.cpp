// Hyperdimensional re-ranking and score concentration. Compiled without fused multiply-add: the
// blend and the entropy sum are specified as separate 32-bit roundings.
#include "obx_dropin/hdc_rerank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/hamming.h"
#include "text/unicode.h"

namespace zir {

namespace {

constexpr float kNeutralEntitySimilarity = 0.5f;     // a hit without an entity (entity path)
constexpr float kNeutralAttributeSimilarity = 0.0f;  // a hit without an attribute vector
constexpr float kFallbackWeight = 0.5f;              // both concentrations 0
constexpr float kDegenerateRange = 1e-6f;            // a narrower score range normalises to 0.5
constexpr float kNeutralNormalised = 0.5f;
constexpr size_t kMinQueryWordBytes = 3;
constexpr size_t kQueryScanBytes = kHdcBits / 8;     // a projection's bits, as entity rows hold them

void normalise(std::vector<float>& xs) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float x : xs) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const float range = hi - lo;
  if (range > kDegenerateRange) {
    for (float& x : xs) x = (x - lo) / range;
  } else {
    std::fill(xs.begin(), xs.end(), kNeutralNormalised);
  }
}

// The query's item-memory words: split as written at White_Space, 3 bytes or more.
std::vector<std::string_view> query_item_words(std::string_view text) {
  std::vector<std::string_view> words;
  text::for_each_white_space_piece(text, [&](std::string_view w) {
    if (w.size() >= kMinQueryWordBytes) words.push_back(w);
  });
  return words;
}

// Later kept words that item memory holds, xor-ed into the start vector in order.
Hypervector bind_query(const HdcState& hdc, const std::vector<std::string_view>& words, Hypervector start) {
  for (size_t i = 1; i < words.size(); ++i)
    if (auto it = hdc.item_memory.find(words[i]); it != hdc.item_memory.end()) start.xor_with(it->second);
  return start;
}

std::vector<float> entity_similarities(const HdcState& hdc, std::span<const float> query_embedding,
                                       const std::vector<SearchHit>& base) {
  std::vector<float> sims(base.size(), kNeutralEntitySimilarity);
  std::optional<Hypervector> q = hdc.project(query_embedding);
  if (!q) return sims;
  const auto* qbytes = reinterpret_cast<const uint8_t*>(q->words.data());
  for (size_t j = 0; j < base.size(); ++j)
    if (auto row = hdc.entities.find(base[j].doc_id))
      sims[j] = similarity_from_distance(
          hamming_distance(qbytes, reinterpret_cast<const uint8_t*>(hdc.entities.row(*row)), kQueryScanBytes));
  return sims;
}

std::vector<float> attribute_similarities(const HdcState& hdc, std::string_view query_text,
                                          const std::vector<SearchHit>& base) {
  std::vector<float> sims(base.size(), kNeutralAttributeSimilarity);
  const std::vector<std::string_view> words = query_item_words(query_text);
  // A query whose first kept word is in item memory binds to the same vector for every hit;
  // otherwise each hit draws its own random start.
  std::optional<Hypervector> fixed;
  if (!words.empty())
    if (auto it = hdc.item_memory.find(words[0]); it != hdc.item_memory.end())
      fixed = bind_query(hdc, words, it->second);
  for (size_t j = 0; j < base.size(); ++j) {
    auto doc = hdc.doc_vectors.find(base[j].doc_id);
    if (doc == hdc.doc_vectors.end()) continue;
    sims[j] = fixed ? hamming_similarity(doc->second, *fixed)
                    : hamming_similarity(doc->second, bind_query(hdc, words, random_hypervector()));
  }
  return sims;
}

}  // namespace

float score_concentration(std::span<const float> scores) {
  if (scores.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : scores) sum += s;
  if (sum == 0.0f) return 0.0f;  // a NaN sum goes on
  float plogp = 0.0f;
  for (float s : scores) {
    const float p = s / sum;
    if (p > 0.0f) plogp += p * std::log(p);
  }
  const float entropy = -plogp;
  const float max_entropy = std::log(static_cast<float>(scores.size()));
  return max_entropy > 0.0f ? 1.0f - entropy / max_entropy : 1.0f;
}

float score_concentration(std::span<const SearchHit> hits) {
  std::vector<float> scores(hits.size());
  for (size_t j = 0; j < hits.size(); ++j) scores[j] = hits[j].score;
  return score_concentration(scores);
}

std::vector<SearchHit> hdc_rerank(const HdcState& hdc, std::string_view query_text,
                                  std::span<const float> query_embedding, const std::vector<SearchHit>& base,
                                  uint64_t top_k) {
  const float c_base = score_concentration(base);
  const bool entity_path = !hdc.entities.empty() && hdc.ssp_ready;
  std::vector<float> sims = entity_path ? entity_similarities(hdc, query_embedding, base)
                                        : attribute_similarities(hdc, query_text, base);
  const float c_hdc = score_concentration(std::span<const float>(sims));

  const float total = c_base + c_hdc;
  float w_base = kFallbackWeight;
  float w_hdc = kFallbackWeight;
  if (total > 0.0f) {
    w_base = c_base / total;
    w_hdc = c_hdc / total;
  }

  std::vector<float> b(base.size());
  for (size_t j = 0; j < base.size(); ++j) b[j] = base[j].score;
  normalise(b);
  normalise(sims);

  std::vector<SearchHit> blended;
  blended.reserve(base.size());
  for (size_t j = 0; j < base.size(); ++j) {
    const float from_hdc = sims[j] * w_hdc;
    const float from_base = b[j] * w_base;
    blended.push_back({base[j].doc_id, from_hdc + from_base});
  }
  // A NaN score compares equal to every score, so it keeps its place among its neighbours.
  std::stable_sort(blended.begin(), blended.end(),
                   [](const SearchHit& x, const SearchHit& y) { return x.score > y.score; });
  if (blended.size() > top_k) blended.resize(static_cast<size_t>(top_k));
  return blended;
}

}  // namespace zir
