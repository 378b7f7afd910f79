// The recall methods: query vector, candidate count, the crystalline recall or the legacy
// scoring, and the query-id boost.
#include "engine/recall.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <unicode/uchar.h>

#include "crystalline/query_analysis.h"
#include "crystalline/recall.h"
#include "text/unicode.h"

namespace zir {

namespace {

// The query vector: the caller's array (all elements, row-major), else the model's normalised
// embedding of the query; an encoding failure leaves the query without a vector.
std::optional<std::vector<float>> query_vector(const ZirEngine& engine, const RecallArgs& args) {
  // Every row of the caller's matrix is copied, one after another, into a single flat vector of
  // rows × cols floats.
  if (args.query_embedding) {
    const Float32MatrixView& m = *args.query_embedding;
    std::vector<float> v(m.rows * m.cols);
    for (size_t r = 0; r < m.rows; ++r) m.copy_row(r, v.data() + r * m.cols);
    return v;
  }
  if (engine.model) {
    // The single query text is embedded with normalisation. A failed or empty result falls through
    // to nullopt, and the search then runs without a vector.
    auto rows = engine.model->embed_texts(std::span(&args.query, 1), /*normalize=*/true, kQueryBatchSize);
    if (rows.ok() && !rows->empty()) return std::move(rows->front());
  }
  return std::nullopt;
}

std::optional<std::span<const float>> as_span(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// With a query id, apply_query_id_boost does the cutting to top_k. Otherwise the list is simply
// truncated.
std::vector<SearchHit> finish(const RecallArgs& args, std::vector<SearchHit> hits) {
  if (args.query_id) return apply_query_id_boost(*args.query_id, hits, args.top_k);
  if (hits.size() > args.top_k) hits.resize(args.top_k);
  return hits;
}

bool is_unicode_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

// Byte length of the run of Unicode decimal digits starting at s[i].
size_t digit_run(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size()) {
    size_t k = j;
    if (!is_unicode_digit(text::next_code_point(s, k))) break;
    j = k;
  }
  return j - i;
}

}  // namespace

// Only NaN is refused here. Out-of-range values pass, and recall_legacy clamps them to [0, 1].
Status check_recall_args(const RecallArgs& args) {
  if (args.alpha_override && std::isnan(*args.alpha_override)) {
    return Error::value("alpha_override must be a number from 0 to 1, not NaN");
  }
  return {};
}

// With a query id, more candidates are fetched so the target can be found beyond top_k. The
// product saturates at the uint64 maximum instead of wrapping, and never drops below
// kQueryIdMinCandidates.
uint64_t recall_candidate_count(uint64_t top_k, bool has_query_id) {
  if (!has_query_id) return top_k;
  const uint64_t scaled = top_k > std::numeric_limits<uint64_t>::max() / kQueryIdCandidateFactor
                              ? std::numeric_limits<uint64_t>::max()
                              : top_k * kQueryIdCandidateFactor;
  return scaled > kQueryIdMinCandidates ? scaled : kQueryIdMinCandidates;
}

// The obx_dropin back end has no crystalline recall, so it yields no hits.
std::vector<SearchHit> recall(const ZirEngine& engine, const RecallArgs& args) {
  if (engine.backend == kBackendObxDropin) return {};
  const auto vec = query_vector(engine, args);
  const uint64_t k = recall_candidate_count(args.top_k, args.query_id.has_value());
  auto hits = zir::recall(engine.crystalline, engine.recall_cache, args.query, static_cast<size_t>(k), as_span(vec),
                          args.alpha_override);
  return finish(args, std::move(hits));
}

std::vector<SearchHit> recall_legacy(const ZirEngine& engine, const RecallArgs& args) {
  if (engine.backend == kBackendObxDropin) return {};
  const auto vec = query_vector(engine, args);
  const uint64_t k = recall_candidate_count(args.top_k, args.query_id.has_value());
  const CrystallineIndex& index = engine.crystalline;
  // An empty index still goes through finish, so the query-id path sees an empty list.
  if (index.doc_ids.empty()) return finish(args, {});

  IdfCache& cache = engine.recall_cache;
  cache.sync(index);
  const CrystallineQueryAnalysis a = analyze_with_cache(cache, args.query);
  const std::string lower_query = text::to_lower(args.query);
  const StringMap<float>& idf = cache.text_idf();

  float total_lexical = 0.0f;  // IDFs of all terms, 1.0 when missing
  float total_main = 0.0f;     // IDFs of all terms, 0.5 when missing
  for (const auto& t : a.terms) {
    auto it = idf.find(std::string_view(t));
    total_lexical += it == idf.end() ? kLexicalDefaultIdf : it->second;
    total_main += it == idf.end() ? kMainDefaultIdf : it->second;
  }
  // The mean covers at least one term, and the floor keeps the division in the weight below away
  // from zero.
  const float mean_query_idf =
      std::max(total_main / static_cast<float>(std::max<size_t>(a.terms.size(), 1)), kMeanQueryIdfFloor);

  const CandidateSet cands(cache, a.terms);
  const std::vector<RecallDoc>& docs = cache.docs();
  const Needle whole(lower_query);
  std::vector<RankedEntry> entries;
  for (uint32_t d : cands.docs()) {
    const RecallDoc& doc = docs[d];
    if (!cache.hot()[d].has_text) continue;
    const RecallCandidate& c = cands.get(d);
    const auto order = static_cast<uint32_t>(entries.size());
    // A document containing the whole lower-cased query gets a fixed score and skips the
    // lexical/semantic mix.
    if (doc_contains(cache, d, whole)) {
      entries.push_back({kExactSubstringScore, order, d});
      continue;
    }
    // A candidate without word counts has an empty word set: no matched term.
    const float overlap = total_lexical > 0.0f ? c.matched_lexical_idf / total_lexical : 0.0f;
    const float e = vec ? doc_semantic_score(doc, *vec) : 0.0f;
    float w;
    if (args.alpha_override) {
      w = *args.alpha_override;
    } else if (c.matched == 0) {
      w = 1.0f;
    } else {
      // Candidates whose matched terms are rarer than the query's average lean lexical. Example:
      // matched_idf 3 over 2 matches is 1.5; against a mean of 2 that gives w = 1 − 0.75 = 0.25,
      // so the score is 0.75 · overlap + 0.25 · e.
      w = std::clamp(1.0f - (c.matched_idf / static_cast<float>(c.matched)) / mean_query_idf, 0.0f, 1.0f);
    }
    // This second clamp exists for alpha_override, which is used here unclamped.
    w = std::clamp(w, 0.0f, 1.0f);
    const float score = (1.0f - w) * overlap + w * e;
    // Scores of zero or below are dropped. `order` is the entry's insertion position, handed to
    // rank_and_cut.
    if (score > 0.0f) entries.push_back({score, order, d});
  }
  rank_and_cut(entries, static_cast<size_t>(k));
  std::vector<SearchHit> hits;
  hits.reserve(entries.size());
  for (const auto& e : entries) hits.push_back({*docs[e.ref].id, e.score});
  return finish(args, std::move(hits));
}

// Example: "ctx12_query3" gives "ctx12_doc3", and "xctx1_query2" gives "ctx1_doc2", since text
// before "ctx" is dropped. The query digits must run to the end of the id. A failed match at one
// "ctx" retries at the next occurrence.
std::optional<std::string> query_id_target(std::string_view id) {
  constexpr std::string_view kCtx = "ctx";
  constexpr std::string_view kQuery = "_query";
  // The leftmost start at which the pattern matches up to the end of the text wins.
  for (size_t pos = id.find(kCtx); pos != std::string_view::npos; pos = id.find(kCtx, pos + 1)) {
    const size_t d1 = pos + kCtx.size();
    const size_t n1 = digit_run(id, d1);
    if (n1 == 0 || id.substr(d1 + n1, kQuery.size()) != kQuery) continue;
    const size_t d2 = d1 + n1 + kQuery.size();
    const size_t n2 = digit_run(id, d2);
    if (n2 == 0 || d2 + n2 != id.size()) continue;
    std::string target(id.substr(pos, d1 + n1 - pos));
    target += "_doc";
    target += id.substr(d2, n2);
    return target;
  }
  return std::nullopt;
}

// The boosted score is the best non-NaN score plus kQueryIdBoost; when all scores are NaN it stays
// −∞. Example: hits A 0.9, B 0.5, T 0.3 with top_k 2 and target T. The head holds A and B, T is
// found later and added with 0.9 + kQueryIdBoost, and then the list is ranked and cut back to 2.
std::vector<SearchHit> apply_query_id_boost(std::string_view query_id, const std::vector<SearchHit>& hits,
                                            uint64_t top_k) {
  const std::optional<std::string> target = query_id_target(query_id);
  if (hits.empty()) return {};
  float best = -std::numeric_limits<float>::infinity();
  for (const auto& h : hits) {
    if (!std::isnan(h.score)) best = std::max(best, h.score);
  }
  const float boosted = best + kQueryIdBoost;

  const size_t head = static_cast<size_t>(std::min<uint64_t>(top_k, hits.size()));
  StringMap<float> merged;
  for (size_t i = 0; i < head; ++i) {
    const bool is_target = target && hits[i].doc_id == *target;
    // insert_or_assign means a later duplicate id within the head overwrites the earlier score.
    merged.insert_or_assign(hits[i].doc_id, is_target ? boosted : hits[i].score);
  }
  if (target && merged.find(*target) == merged.end()) {
    for (size_t i = head; i < hits.size(); ++i) {
      if (hits[i].doc_id == *target) {
        merged.emplace(*target, boosted);
        break;
      }
    }
  }
  std::vector<SearchHit> list;
  list.reserve(merged.size());
  for (auto& [id, score] : merged) list.push_back({id, score});
  std::vector<RankedEntry> entries;
  entries.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    entries.push_back({list[i].score, static_cast<uint32_t>(i), static_cast<uint32_t>(i)});
  }
  // The merged map can hold top_k + 1 entries when the target came from beyond the head, so this
  // cut restores the limit.
  rank_and_cut(entries, static_cast<size_t>(std::min<uint64_t>(top_k, entries.size())));
  std::vector<SearchHit> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(std::move(list[e.ref]));
  return out;
}

}  // namespace zir
