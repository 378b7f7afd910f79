// Python methods of the quantized side of the crystalline index.
#include "binding/method_registry.h"

#include "engine/quantized.h"

namespace zir::binding {

namespace {

// Five inputs go to the engine together: ids, one flat float buffer for all embeddings, passage
// counts, gammas and per-document word lists. Checking that they agree is left to
// add_crystalline_docs.
const MethodRegistration add_crystalline_docs_method{
    "add_crystalline_docs", Borrow::Exclusive,
    {arg("ids"), arg("embeddings_flat"), arg("passage_counts"), arg("gammas"), arg("doc_words")},
    "Add documents with quantized embeddings to crystalline",
    [](ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<float>& embeddings_flat,
       const PassageCounts& passage_counts, const std::vector<float>& gammas,
       const std::vector<std::vector<std::string>>& doc_words) {
      // Only the values vector of the PassageCounts wrapper reaches the engine. The engine call's
      // result is returned for conversion to Python.
      return add_crystalline_docs(engine, ids, embeddings_flat, passage_counts.values, gammas, doc_words);
    }};

const MethodRegistration load_crystalline_idf_method{
    "load_crystalline_idf", Borrow::Exclusive, {arg("words"), arg("scores")},
    "Load IDF into crystalline (fast path)",
    [](ZirEngine& engine, std::vector<std::string> words, IdfScores scores) {
      // IdfScores carries both the score values and first_refused, which is handed on beside them.
      // words and the values are moved into the call, not copied at this hand-off.
      return load_crystalline_idf(engine, std::move(words), std::move(scores.values), scores.first_refused);
    }};

// scale is declared with opt(), so Python may omit it. The body then passes an empty
// std::optional, leaving any default to set_crystalline_16view.
const MethodRegistration set_crystalline_16view_method{
    "set_crystalline_16view", Borrow::Exclusive, {arg("enabled"), opt("scale")},
    "Enable holographic 16-view for crystalline",
    [](ZirEngine& engine, bool enabled, std::optional<float> scale) { set_crystalline_16view(engine, enabled, scale); }};

const MethodRegistration is_crystalline_quantized_method{
    "is_crystalline_quantized", Borrow::Shared, {},
    "Check if crystalline is in quantized mode",
    [](const ZirEngine& engine) { return is_crystalline_quantized(engine); }};

// mean is taken by value and moved on, so the converted vector is handed over without a second
// copy here.
const MethodRegistration set_crystalline_corpus_mean_method{
    "set_crystalline_corpus_mean", Borrow::Exclusive, {arg("mean")},
    "Set corpus mean for crystalline quantization",
    [](ZirEngine& engine, std::vector<float> mean) { set_crystalline_corpus_mean(engine, std::move(mean)); }};

// route_str is forwarded as text; which names are accepted is decided by
// set_crystalline_force_route.
const MethodRegistration set_crystalline_force_route_method{
    "set_crystalline_force_route", Borrow::Exclusive, {arg("route_str")},
    "Force routing for crystalline quantized (e.g. \"FullHybrid\" for LEMBNeedleRetrieval).",
    [](ZirEngine& engine, const std::string& route_str) { set_crystalline_force_route(engine, route_str); }};

// Shared borrow with a const engine, so searches can overlap each other but not the Exclusive
// setters in this file.
const MethodRegistration search_crystalline_quantized_method{
    "search_crystalline_quantized", Borrow::Shared, {arg("query_emb"), arg("query_text"), arg("top_k")},
    "Unified quantized search via crystalline",
    [](const ZirEngine& engine, const std::vector<float>& query_emb, const std::string& query_text, uint64_t top_k) {
      return search_crystalline_quantized(engine, query_emb, query_text, top_k);
    }};

const MethodRegistration set_passage_embeddings_for_doc_method{
    "set_passage_embeddings_for_doc", Borrow::Exclusive, {arg("doc_id"), arg("embeddings")},
    "Step 10: Set passage embeddings for a doc without re-indexing (for retrieval parity).\n"
    "Used when encode_state already indexed; adds passage-level embeddings for passage MaxSim in search().",
    [](ZirEngine& engine, const std::string& doc_id, std::vector<std::vector<float>> embeddings) {
      // embeddings is a list of float vectors, taken by value and moved into the engine for the
      // given doc_id.
      set_passage_embeddings_for_doc(engine, doc_id, std::move(embeddings));
    }};

const MethodRegistration get_crystalline_quantized_stats_method{
    "get_crystalline_quantized_stats", Borrow::Shared, {},
    "Get crystalline quantized stats",
    [](const ZirEngine& engine) { return get_crystalline_quantized_stats(engine); }};

}  // namespace

}  // namespace zir::binding
