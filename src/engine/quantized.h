// Bodies of the quantized crystalline methods: document batches, the IDF table, the corpus mean,
// the 16-view switch, the forced route, the quantized search, passage embeddings for recall and
// the statistics. Each runs one operation of the engine's crystalline index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/search_hit.h"
#include "crystalline/quantized_inputs.h"
#include "engine/zir_engine.h"

namespace zir {

// A batch whose lists disagree (check_document_batch, against the index's dim) is refused with a
// value error before anything changes.
Status add_crystalline_docs(ZirEngine& engine, const std::vector<std::string>& ids,
                            const std::vector<float>& embeddings_flat, const std::vector<uint64_t>& passage_counts,
                            const std::vector<float>& gammas, const std::vector<std::vector<std::string>>& doc_words);
// A table with a value that check_idf_table refuses (`passed`: what the caller gave for a
// rounded score) is refused with a value error; nothing of it is loaded.
Status load_crystalline_idf(ZirEngine& engine, std::vector<std::string> words, std::vector<float> scores,
           PassedIdfValue passed = {});
void set_crystalline_16view(ZirEngine& engine, bool enabled, std::optional<float> scale);
bool is_crystalline_quantized(const ZirEngine& engine);
void set_crystalline_corpus_mean(ZirEngine& engine, std::vector<float> mean);
void set_crystalline_force_route(ZirEngine& engine, const std::string& route);
std::vector<SearchHit> search_crystalline_quantized(const ZirEngine& engine, const std::vector<float>& query_emb,
                                                    const std::string& query_text, uint64_t top_k);
// Under the back end "obx_dropin" the embeddings are dropped; otherwise they replace the
// document's passage embeddings (an empty list removes them).
void set_passage_embeddings_for_doc(ZirEngine& engine, const std::string& doc_id,
                                    std::vector<std::vector<float>> embeddings);
// (document ids, passages, vocabulary words).
std::tuple<uint64_t, uint64_t, uint64_t> get_crystalline_quantized_stats(const ZirEngine& engine);

}  // namespace zir
