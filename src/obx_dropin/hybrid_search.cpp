// The hybrid engine's public search and its routed base ranking: route choice, the printed
// route lines, and the three routes over the engine's own tables. The route rules themselves
// (lexical share, code distances, candidate score, FullHybrid re-scoring, proximity boost) are
// the quantized search's, run with the hybrid engine's policy.
#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"
#include "crystalline/quantized_routes.h"
#include "obx_dropin/hdc_rerank.h"
#include "obx_dropin/hybrid_engine.h"
#include "text/unicode.h"

namespace zir {

namespace {

void print_route_count(const char* route, size_t count) {
  log_line(std::string("   ") + route + " returned " + std::to_string(count) + " results");
}

}  // namespace

std::vector<SearchHit> HybridEngine::search_base(std::string_view query_text, std::vector<float> query_embedding,
                                                 uint64_t top_k) {
  return ranked_search(query_text, std::move(query_embedding), top_k, top_k);
}

std::vector<SearchHit> HybridEngine::ranked_search(std::string_view query_text, std::vector<float> query_embedding,
                                                   uint64_t keep, uint64_t report_k) {
  const QueryAnalysis analysis = analyze_query(query_text);
  const HybridRoute route = force_route != HybridRoute::None ? force_route : analysis.route;
  last_route = route;
  const QuantizedCorpus tables = corpus();

  if (route == HybridRoute::PureLexical) {
    log_line("✅ Using PureLexical path - NO semantic search");
    size_t matched = 0;
    std::vector<SearchHit> hits = lexical_route(tables, analysis.terms, keep, kHybridPolicy, &matched);
    const uint64_t reported = std::min<uint64_t>(matched, report_k);
    print_route_count("PureLexical", reported);
    if (reported == 0) log_line("⚠️  PureLexical: No lexical matches found, returning empty results");
    return hits;
  }

  const std::vector<uint8_t> code = query_code(query_embedding);
  const QueryCode q{code, max_distance()};
  if (route == HybridRoute::PureSemantic) {
    log_line("✅ Using PureSemantic path - NO lexical search");
    std::vector<SearchHit> hits = semantic_route(tables, q, keep, kHybridPolicy);
    // Every document gets a distance, so the route gives min(documents, 5,000, k) hits.
    print_route_count("PureSemantic", std::min<uint64_t>({doc_ids.size(), kSemanticHitCap, report_k}));
    return hits;
  }
  return full_hybrid_route(tables, q, analysis.terms, text::to_lower(query_text), query_text, keep, kHybridPolicy);
}

std::vector<SearchHit> HybridEngine::search(std::string_view query_text, std::vector<float> query_embedding,
                                            uint64_t top_k) {
  const uint64_t base_k = std::min<uint64_t>(num_documents, kHybridBaseCap);
  if (!hdc) {
    // Without re-ranking the answer is the first top_k base hits: the routes are asked for no
    // more (the same hits, and the same printed counts, as a base of base_k cut afterwards).
    return ranked_search(query_text, std::move(query_embedding), std::min(top_k, base_k), base_k);
  }
  // Hyperdimensional re-ranking of the whole base ranking. The base search consumes its own
  // copy of the embedding; the re-ranking projects the original.
  std::vector<SearchHit> base = search_base(query_text, query_embedding, base_k);
  return hdc_rerank(*hdc, query_text, query_embedding, base, top_k);
}

}  // namespace zir
