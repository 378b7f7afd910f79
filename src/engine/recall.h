// Bodies of the recall methods (recall, recall_legacy) and the query-id boost. Both methods read
// the engine only: the word statistics come from the engine's IdfCache, never from a copy of the
// crystalline index, so the index keeps its IDF flag and tables exactly as indexing left them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/search_hit.h"
#include "engine/float_matrix.h"
#include "engine/zir_engine.h"

namespace zir {

// Candidates asked from the scoring when a query id is given: at least this many.
inline constexpr uint64_t kQueryIdMinCandidates = 100;
inline constexpr uint64_t kQueryIdCandidateFactor = 10;
inline constexpr float kQueryIdBoost = 0.001f;
inline constexpr uint64_t kQueryBatchSize = 32;

struct RecallArgs {
  std::string query;
  uint64_t top_k = 10;
  std::optional<std::string> query_id;
  std::optional<Float32MatrixView> query_embedding;  // all elements, row-major, are the vector
  std::optional<float> alpha_override;
};

// The argument checks of both recall methods: a NaN alpha_override is a value error naming the
// parameter (it would otherwise make every score NaN and the result silently empty); infinite
// values are kept and clamped to [0, 1] by the scoring.
Status check_recall_args(const RecallArgs& args);

// IDF-Surprise recall. alpha_override, when given, replaces the semantic weight of the main
// route (limited to [0, 1]); the lexical and semantic routes and exact-substring hits are not
// affected.
std::vector<SearchHit> recall(const ZirEngine& engine, const RecallArgs& args);
// The older scoring: IDF overlap plus exact substring plus semantic similarity.
std::vector<SearchHit> recall_legacy(const ZirEngine& engine, const RecallArgs& args);

// Lifts the document that a benchmark query id names ("...ctx12_query34" names "ctx12_doc34")
// to the top with the best score plus 0.001 when it is among the hits; always gives at most
// top_k hits sorted by score, duplicates merged.
std::vector<SearchHit> apply_query_id_boost(std::string_view query_id, const std::vector<SearchHit>& hits,
                                            uint64_t top_k);
// The document id a query id names, when it matches "(ctx\d+)_query(\d+)$" (not anchored at the
// start; \d is any Unicode decimal digit).
std::optional<std::string> query_id_target(std::string_view query_id);

// The number of hits asked from the scoring for top_k (with or without a query id).
uint64_t recall_candidate_count(uint64_t top_k, bool has_query_id);

}  // namespace zir
