// The three search routes over a quantized corpus, written once for the crystalline index and
// the hybrid engine (see quantized_codes.h for the tables and the policy value):
//   - lexical_route: the IDF share of the query terms each document's word set holds;
//   - semantic_route: the 5,000 documents whose codes are closest to the query code;
//   - full_hybrid_route: every document ordered by its hybrid candidate score (lexical overlap
//     blended with code distance), then re-scored (exact phrase, IDF-Surprise with coverage,
//     length normalisation, phrase windows, capital words of diffuse queries), cut to
//     candidate_limit, lifted by the proximity of the query terms, and cut to top_k.
// Route choice stays with each engine (the two number their routes differently); the crystalline
// index passes kCrystallinePolicy and the hybrid engine kHybridPolicy. Per-document work runs on
// the data-parallel pool; results never depend on scheduling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/search_hit.h"
#include "common/seeded_hash.h"
#include "crystalline/quantized_codes.h"

namespace zir {

inline constexpr size_t kSemanticHitCap = 5000;         // semantic hits kept before the final cut
inline constexpr float kLexicalMissingIdf = 1.0f;       // lexical share and candidate overlap
inline constexpr double kNoOverlapPenalty = 0.4;        // on semantic_weight, candidate without overlap
inline constexpr float kRescoreMissingIdf = 0.5f;       // re-scoring, phrase windows, proximity
inline constexpr size_t kDiffuseMinTerms = 5;           // more than 4 terms
inline constexpr float kDiffuseMeanIdf = 2.2f;          // exclusive
inline constexpr float kDiffuseCoverageBonus = 0.35f;
inline constexpr float kCapitalWordFactor = 1.15f;
inline constexpr float kProximityWeight = 0.25f;

// (document number, smallest distance, score): the score is distance-like, lower is better.
struct HybridCandidate {
  uint64_t doc = 0;
  double distance = kNoDistance;
  double score = 0.0;
};

// PureLexical: for each document holding some query term, (id, sum of the held terms' IDFs /
// max(sum over all terms, 1)), IDFs 1.0 when missing; stable by score, highest first; top_k.
// `matched`, when given, receives the number of documents that scored, before the cut.
std::vector<SearchHit> lexical_route(const QuantizedCorpus& c, const StringSet& terms, uint64_t top_k,
                                     const QuantizedPolicy& p, size_t* matched = nullptr);

// The distance the semantic route gives every document: the closest passage when any document
// has 2 or more passages, else the view average with 16 views, else the whole code.
std::vector<CodeDistance> semantic_distances(const QuantizedCorpus& c, const QueryCode& q, const QuantizedPolicy& p);

// PureSemantic: the 5,000 smallest distances, each (id, max(1 - distance / maxd, 0)), highest
// first; top_k.
std::vector<SearchHit> semantic_route(const QuantizedCorpus& c, const QueryCode& q, uint64_t top_k,
                                      const QuantizedPolicy& p);

// The candidate of document d. Without a word-set entry, terms, or a term held, it is
// (d, no distance, (1 - 0.4 x semantic_weight) x maxd); else with lex = held IDF / all IDF
// (1.0 when missing) and the document's smallest distance,
// (d, distance, (1 - (lex x lexical_weight + similarity x semantic_weight)) x maxd).
HybridCandidate hybrid_score(const QuantizedCorpus& c, const QueryCode& q, const StringSet& terms, uint64_t d,
                             const QuantizedPolicy& p);

// FullHybrid: candidates of every document sorted by score (ties by document number), then
// full_hybrid_rescore.
std::vector<SearchHit> full_hybrid_route(const QuantizedCorpus& c, const QueryCode& q, const StringSet& terms,
                                         std::string_view lowered_query, std::string_view query_text,
                                         uint64_t top_k, const QuantizedPolicy& p);

// The re-scoring of ordered (document, smallest distance) candidates.
std::vector<SearchHit> full_hybrid_rescore(const QuantizedCorpus& c, const std::vector<CodeDistance>& ordered,
                                           const StringSet& terms, std::string_view lowered_query,
                                           std::string_view query_text, double maxd, uint64_t top_k,
                                           const QuantizedPolicy& p);

// The proximity factor of a document text for the query terms (in list order):
// 1 + 0.25 x W^1.5 / (ln(max(span, 1)) + 1), W the summed IDF (0.5 when missing) of the terms
// present and span the shortest run of white-space pieces holding all of them; 1 when fewer than
// 2 terms are given or present, or when W is not positive. Pieces are trimmed of
// non-alphanumerics and lower-cased.
float proximity_factor(std::string_view text, const std::vector<std::string>& terms, const StringMap<float>& idf);

// Multiplies each hit's score by the proximity factor of its document (the first entry of
// reported_ids with its id); hits without a document or a text are left alone.
void proximity_boost(const QuantizedCorpus& c, std::vector<SearchHit>& hits, const std::vector<std::string>& terms,
                     const QuantizedPolicy& p);

}  // namespace zir
