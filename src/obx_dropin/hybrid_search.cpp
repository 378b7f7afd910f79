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
  const QueryAnalysis analysis = analyze_query(query_text);
  const HybridRoute route = force_route != HybridRoute::None ? force_route : analysis.route;
  last_route = route;
  const QuantizedCorpus tables = corpus();

  if (route == HybridRoute::PureLexical) {
    log_line("✅ Using PureLexical path - NO semantic search");
    std::vector<SearchHit> hits = lexical_route(tables, analysis.terms, top_k, kHybridPolicy);
    print_route_count("PureLexical", hits.size());
    if (hits.empty()) log_line("⚠️  PureLexical: No lexical matches found, returning empty results");
    return hits;
  }

  const std::vector<uint8_t> code = query_code(query_embedding);
  const QueryCode q{code, max_distance()};
  if (route == HybridRoute::PureSemantic) {
    log_line("✅ Using PureSemantic path - NO lexical search");
    std::vector<SearchHit> hits = semantic_route(tables, q, top_k, kHybridPolicy);
    print_route_count("PureSemantic", hits.size());
    return hits;
  }
  return full_hybrid_route(tables, q, analysis.terms, text::to_lower(query_text), query_text, top_k, kHybridPolicy);
}

std::vector<SearchHit> HybridEngine::search(std::string_view query_text, std::vector<float> query_embedding,
                                            uint64_t top_k) {
  // The base search consumes its own copy; the re-ranking projects the original.
  std::vector<SearchHit> base =
      search_base(query_text, hdc ? query_embedding : std::move(query_embedding),
                  std::min<uint64_t>(num_documents, kHybridBaseCap));
  if (hdc) return hdc_rerank(*hdc, query_text, query_embedding, base, top_k);
  if (base.size() > top_k) base.resize(top_k);
  return base;
}

}  // namespace zir
