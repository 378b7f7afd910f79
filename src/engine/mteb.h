// Bodies of the benchmark methods of ZirEngine: indexing a corpus into the quantized corpus of
// the current back end (index_mteb, index_mteb_quantized), searching a batch of queries into a
// nested score map with the needle boosts (search_mteb), and evaluating query batches against
// expected ids (evaluate_retrieval, evaluate_batch_hybrid, evaluate_batch_crystalline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/seeded_hash.h"
#include "engine/mteb_corpus.h"
#include "engine/mteb_eval.h"
#include "engine/zir_engine.h"

namespace zir {

inline constexpr uint64_t kMtebEncodeBatch = 32;
inline constexpr std::string_view kMtebIndexNoModel = "Model not loaded";
inline constexpr std::string_view kMtebSearchNoModel = "ZIR model not loaded";
inline constexpr std::string_view kMtebEncodeError = "Encode error: {}";

// query id -> (document id -> score).
using MtebResults = StringMap<StringMap<float>>;

// Builds the corpus batch (words, IDF, passages, attributes, gammas), encodes every passage in
// one call, and loads it into the back end: appended to the crystalline quantized corpus, or as
// a new hybrid engine with attributes and OBX entities. Ids and texts must pair up one to one
// (a value error otherwise); a missing model or an encoder failure is a runtime error. A
// failure or an interruption leaves the engine as it was: the crystalline load, the only step
// after the engine changes, runs to its end. A failed allocation inside that load is the one
// exception: it goes into the live index step by step (mean, IDF table, 16-view setting, batch;
// each step whole or not at all), so it can keep the steps before the one that failed.
Status build_mteb_index(ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<std::string>& texts);

// The steps of build_mteb_index after the corpus batch is prepared (also timed one by one by
// the indexing benchmark): every passage encoded in one call of the packed batch path, then the
// flat rows and their mean loaded into the engine's back end.
struct MtebEmbeddings {
  std::vector<float> flat;  // passage rows laid end to end, kHiddenSize floats each
  std::vector<float> mean;  // component-wise mean of the rows (zeros without rows)
};
Result<MtebEmbeddings> encode_mteb_passages(const DeltaNetModel& model, const std::vector<std::string>& passages);
// What load_mteb_backend does with the documents the engine holds: keeps them beside the new
// ones, or empties them (reset_indexes) just before the new ones go in (after the new hybrid
// engine or crystalline index is built apart from the engine).
enum class MtebCorpusLoad { KeepDocuments, ReplaceDocuments };
Status load_mteb_backend(ZirEngine& engine, const std::vector<std::string>& ids, MtebCorpusBatch batch,
                         MtebEmbeddings embeddings, MtebCorpusLoad load);

// build_mteb_index on a fresh corpus: the engine's documents (under "obx_dropin" also the hybrid
// engine and its OBX entities) are emptied once everything that can fail has succeeded, so a
// failed or interrupted call keeps them.
Status index_mteb(ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<std::string>& texts);

// Encodes the query texts and answers min(#qids, #texts) queries on the current back end.
Result<MtebResults> search_mteb(ZirEngine& engine, const std::vector<std::string>& qids,
                                const std::vector<std::string>& texts, const std::optional<std::string>& task_name,
                                uint64_t top_k);

// The evaluation loops over the two back ends (missing embeddings count as empty ones).
EvalCounts evaluate_crystalline_queries(const CrystallineIndex& index, const std::vector<std::vector<float>>& embeddings,
                                        const std::vector<std::string>& query_texts,
                                        const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k);
EvalCounts evaluate_hybrid_queries(HybridEngine& hybrid, const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<std::string>& query_texts,
                                   const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k);

Result<EvalCounts> evaluate_retrieval(ZirEngine& engine, const std::vector<std::string>& query_texts,
                                      const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k);
// None (nullopt) when the engine has no hybrid engine.
Result<std::optional<EvalCounts>> evaluate_batch_hybrid(ZirEngine& engine,
                                                        const std::vector<std::vector<float>>& embeddings,
                                                        const std::vector<std::string>& query_texts,
                                                        const std::vector<std::vector<std::string>>& expected_ids,
                                                        uint64_t top_k);
// None (nullopt) when the crystalline index holds no quantized corpus.
std::optional<EvalCounts> evaluate_batch_crystalline(const ZirEngine& engine,
                                                     const std::vector<std::vector<float>>& embeddings,
                                                     const std::vector<std::string>& query_texts,
                                                     const std::vector<std::vector<std::string>>& expected_ids,
                                                     uint64_t top_k);

}  // namespace zir
