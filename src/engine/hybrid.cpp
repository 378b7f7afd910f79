// The hybrid-engine method bodies: thin steps around HybridEngine (src/obx_dropin).
#include "engine/hybrid.h"

#include <utility>

namespace zir {

void create_hybrid_engine(ZirEngine& engine, uint64_t dim, std::vector<float> corpus_mean) {
  if (engine.backend != kBackendObxDropin) return;
  engine.hybrid_engine = HybridEngine::create(dim, std::move(corpus_mean));
}

void load_hybrid_idf(ZirEngine& engine, std::vector<std::string> words, std::vector<float> scores) {
  if (!engine.hybrid_engine) return;
  engine.hybrid_engine->load_idf(std::move(words), std::move(scores));
}

void set_hybrid_16view(ZirEngine& engine, bool enabled, std::optional<float> scale) {
  if (engine.hybrid_engine) engine.hybrid_engine->set_view16(enabled, scale);
}

void add_hybrid_docs(ZirEngine& engine, std::vector<std::string> ids, std::vector<float> embeddings_flat,
                     std::vector<uint64_t> passage_counts, std::vector<float> gammas,
                     std::vector<std::vector<std::string>> doc_words) {
  if (!engine.hybrid_engine) return;
  engine.hybrid_engine->add_docs(std::move(ids), std::move(embeddings_flat), std::move(passage_counts),
                                 std::move(gammas), std::move(doc_words));
}

void set_hybrid_force_route(ZirEngine& engine, const std::string& route_str) {
  if (!engine.hybrid_engine) return;
  engine.hybrid_engine->force_route = hybrid_route_from_name(route_str);
}

std::vector<SearchHit> search_hybrid(ZirEngine& engine, const std::string& query_text, std::vector<float> query_emb,
                                     uint64_t top_k) {
  if (!engine.hybrid_engine) return {};
  return engine.hybrid_engine->search(query_text, std::move(query_emb), top_k);
}

std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> get_hybrid_stats(const ZirEngine& engine) {
  if (!engine.hybrid_engine) return std::nullopt;
  const HybridEngine& h = *engine.hybrid_engine;
  return std::make_tuple(h.num_documents, h.total_passages(), static_cast<uint64_t>(h.vocabulary.size()));
}

}  // namespace zir
