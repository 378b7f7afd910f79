// The quantized crystalline methods over the engine's crystalline index.
#include "engine/quantized.h"

#include <utility>

#include "common/interrupt.h"
#include "crystalline/quantized_inputs.h"

namespace zir {

// The batch is checked against the index's dim before add_docs runs. A mismatched batch therefore
// returns the error without touching the index.
Status add_crystalline_docs(ZirEngine& engine, const std::vector<std::string>& ids,
                            const std::vector<float>& embeddings_flat, const std::vector<uint64_t>& passage_counts,
                            const std::vector<float>& gammas, const std::vector<std::vector<std::string>>& doc_words) {
  if (Status st = check_document_batch(ids, embeddings_flat, passage_counts, gammas, doc_words, engine.crystalline.dim);
      !st.ok()) {
    return st;
  }
  engine.crystalline.add_docs(ids, embeddings_flat, passage_counts, gammas, doc_words);
  return {};
}

// The words and scores are moved into the index. load_idf returning false is reported as an
// interruption error, not a value error.
Status load_crystalline_idf(ZirEngine& engine, std::vector<std::string> words, std::vector<float> scores,
                            PassedIdfValue passed) {
  if (Status st = check_idf_table(words, scores, passed); !st.ok()) return st;
  if (!engine.crystalline.load_idf(std::move(words), std::move(scores))) return interrupted_error();
  return {};
}

// The enabled flag and the optional scale are passed unchanged to the index's set_view16.
void set_crystalline_16view(ZirEngine& engine, bool enabled, std::optional<float> scale) {
  engine.crystalline.set_view16(enabled, scale);
}

bool is_crystalline_quantized(const ZirEngine& engine) { return engine.crystalline.quantized; }

void set_crystalline_corpus_mean(ZirEngine& engine, std::vector<float> mean) {
  engine.crystalline.set_corpus_mean(std::move(mean));
}

void set_crystalline_force_route(ZirEngine& engine, const std::string& route) {
  engine.crystalline.set_force_route(route);
}

std::vector<SearchHit> search_crystalline_quantized(const ZirEngine& engine, const std::vector<float>& query_emb,
                                                    const std::string& query_text, uint64_t top_k) {
  return engine.crystalline.search_quantized(query_emb, query_text, top_k);
}

void set_passage_embeddings_for_doc(ZirEngine& engine, const std::string& doc_id,
                                    std::vector<std::vector<float>> embeddings) {
  // Under the obx_dropin back end the embeddings are dropped without an error. The crystalline
  // index then never sees them.
  if (engine.backend == kBackendObxDropin) return;
  engine.crystalline.set_passage_embeddings(doc_id, std::move(embeddings));
}

// The index's documents, passages and vocabulary counts are returned in that order as the tuple.
std::tuple<uint64_t, uint64_t, uint64_t> get_crystalline_quantized_stats(const ZirEngine& engine) {
  const auto s = engine.crystalline.quantized_stats();
  return {s.documents, s.passages, s.vocabulary};
}

}  // namespace zir
