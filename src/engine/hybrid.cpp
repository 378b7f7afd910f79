// The hybrid-engine method bodies: thin steps around HybridEngine (src/obx_dropin).
#include "engine/hybrid.h"

#include <utility>

#include "common/interrupt.h"
#include "crystalline/quantized_inputs.h"

namespace zir {

Status create_hybrid_engine(ZirEngine& engine, uint64_t dim, std::vector<float> corpus_mean) {
  // Other back ends return success without creating an engine, so later hybrid calls find none and
  // do nothing.
  if (engine.backend != kBackendObxDropin) return {};
  // The bound is checked before create, so a refused dim leaves any existing engine in place.
  if (dim > kMaxHybridDim) {
    return Error::value("dim " + std::to_string(dim) + " is too large: the hybrid engine takes at most " +
                        std::to_string(kMaxHybridDim) + " components");
  }
  // The new engine replaces the earlier one wholesale.
  engine.hybrid_engine = HybridEngine::create(dim, std::move(corpus_mean));
  return {};
}

Status load_hybrid_idf(ZirEngine& engine, std::vector<std::string> words, std::vector<float> scores,
                       PassedIdfValue passed) {
  if (!engine.hybrid_engine) return {};
  // The table is checked before loading, so a refused one loads nothing; a false from load_idf is
  // reported as an interruption.
  if (Status st = check_idf_table(words, scores, passed); !st.ok()) return st;
  if (!engine.hybrid_engine->load_idf(std::move(words), std::move(scores))) return interrupted_error();
  return {};
}

void set_hybrid_16view(ZirEngine& engine, bool enabled, std::optional<float> scale) {
  // Without an engine the setting is dropped, not kept for one created later.
  if (engine.hybrid_engine) engine.hybrid_engine->set_view16(enabled, scale);
}

Status add_hybrid_docs(ZirEngine& engine, const std::vector<std::string>& ids,
                       const std::vector<float>& embeddings_flat, const std::vector<uint64_t>& passage_counts,
                       const std::vector<float>& gammas, const std::vector<std::vector<std::string>>& doc_words) {
  if (!engine.hybrid_engine) return {};
  HybridEngine& hybrid = *engine.hybrid_engine;
  // Validation against the engine's dim comes first, so a mismatched batch is refused before
  // add_docs changes anything.
  if (Status st = check_document_batch(ids, embeddings_flat, passage_counts, gammas, doc_words, hybrid.dim); !st.ok()) {
    return st;
  }
  hybrid.add_docs(ids, embeddings_flat, passage_counts, gammas, doc_words);
  return {};
}

void set_hybrid_force_route(ZirEngine& engine, const std::string& route_str) {
  if (!engine.hybrid_engine) return;
  engine.hybrid_engine->force_route = hybrid_route_from_name(route_str);
}

std::vector<SearchHit> search_hybrid(ZirEngine& engine, const std::string& query_text, std::vector<float> query_emb,
                                     uint64_t top_k) {
  // Without an engine an empty list is returned, the same as a search with no hits.
  if (!engine.hybrid_engine) return {};
  return engine.hybrid_engine->search(query_text, std::move(query_emb), top_k);
}

std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> get_hybrid_stats(const ZirEngine& engine) {
  if (!engine.hybrid_engine) return std::nullopt;
  const HybridEngine& h = *engine.hybrid_engine;
  // The vocabulary size is widened to uint64_t so the tuple holds three uint64_t fields.
  return std::make_tuple(h.num_documents, h.total_passages(), static_cast<uint64_t>(h.vocabulary.size()));
}

}  // namespace zir
