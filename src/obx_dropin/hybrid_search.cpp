// The hybrid engine's public search and its routed base ranking: route choice, the printed
// route lines, and the three routes over the engine's own tables. The route rules themselves
// (lexical share, code distances, candidate score, FullHybrid re-scoring, proximity boost) are
// the quantized search's, run with the hybrid engine's policy.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log.h"
#include "obx_dropin/hybrid_engine.h"
#include "text/unicode.h"

namespace zir {

std::vector<SearchHit> HybridEngine::search_base(std::string_view query_text, std::vector<float> query_embedding,
                                                 uint64_t top_k) {
  QueryAnalysis analysis = analyze_query(query_text);
  const std::string lowered = text::to_lower(query_text);
  const HybridRoute route = force_route != HybridRoute::None ? force_route : analysis.route;
  last_route = route;
  (void)lowered;
  (void)query_embedding;
  (void)top_k;
  throw std::logic_error("hybrid search: routes not wired yet");
}

std::vector<SearchHit> HybridEngine::search(std::string_view query_text, std::vector<float> query_embedding,
                                            uint64_t top_k) {
  std::vector<SearchHit> base =
      search_base(query_text, std::move(query_embedding), std::min<uint64_t>(num_documents, kHybridBaseCap));

  // Hyperdimensional re-ranking: applies here when the engine has an HdcState. Without one the
  // base ranking stands as it is.

  if (base.size() > top_k) base.resize(top_k);
  return base;
}

}  // namespace zir
