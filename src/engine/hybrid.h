// Bodies of the hybrid-engine methods: create_hybrid_engine, load_hybrid_idf, set_hybrid_16view,
// add_hybrid_docs, set_hybrid_force_route, search_hybrid and get_hybrid_stats. Every body but
// create_hybrid_engine acts on the existing hybrid engine and does nothing without one.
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

// The largest `dim` create_hybrid_engine accepts. Embedding models have a few hundred to a few
// thousand components; a larger value is a caller's mistake (a byte count, an overflowed
// number) that would otherwise surface later as a failed allocation of codes and rows.
inline constexpr uint64_t kMaxHybridDim = uint64_t{1} << 16;

// A new engine of `dim` components over `corpus_mean` replaces any existing one, when the back
// end is "obx_dropin"; otherwise nothing happens. A `dim` above kMaxHybridDim is refused there
// with a value error, and the existing engine stays.
Status create_hybrid_engine(ZirEngine& engine, uint64_t dim, std::vector<float> corpus_mean);
// A table with a value that check_idf_table refuses (`passed`: what the caller gave for a
// rounded score) is refused with a value error; nothing of it is loaded.
Status load_hybrid_idf(ZirEngine& engine, std::vector<std::string> words, std::vector<float> scores,
           PassedIdfValue passed = {});
// Switches 16-view codes (and the scale, when given) and prints the 16-view line.
void set_hybrid_16view(ZirEngine& engine, bool enabled, std::optional<float> scale);
// A batch whose lists disagree (check_document_batch, against the engine's dim) is refused with
// a value error before anything changes. Without an engine the batch is dropped.
Status add_hybrid_docs(ZirEngine& engine, const std::vector<std::string>& ids,
                       const std::vector<float>& embeddings_flat, const std::vector<uint64_t>& passage_counts,
                       const std::vector<float>& gammas, const std::vector<std::vector<std::string>>& doc_words);
void set_hybrid_force_route(ZirEngine& engine, const std::string& route_str);
// No engine: an empty list. Internal faults of the search are thrown as exceptions.
std::vector<SearchHit> search_hybrid(ZirEngine& engine, const std::string& query_text, std::vector<float> query_emb,
                                     uint64_t top_k);
// (documents, passages, vocabulary words), or nothing without an engine.
std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> get_hybrid_stats(const ZirEngine& engine);

}  // namespace zir
