// Python methods of the hybrid engine: create_hybrid_engine, load_hybrid_idf, set_hybrid_16view,
// add_hybrid_docs, set_hybrid_force_route, search_hybrid and get_hybrid_stats.
#include "binding/method_registry.h"

#include "engine/hybrid.h"

namespace zir::binding {

namespace {

// Both arguments are required. corpus_mean is taken by value so it can be moved into
// create_hybrid_engine without another copy.
const MethodRegistration create_hybrid_engine_method{
    "create_hybrid_engine", Borrow::Exclusive, {arg("dim"), arg("corpus_mean")},
    "Part 7: Create or replace the internal HybridEngine (when backend is obx_dropin).",
    [](ZirEngine& engine, uint64_t dim, std::vector<float> corpus_mean) {
      return create_hybrid_engine(engine, dim, std::move(corpus_mean));
    }};

// scores is converted as IdfScores rather than a plain float list. The body passes its values and
// first_refused on as separate arguments.
const MethodRegistration load_hybrid_idf_method{
    "load_hybrid_idf", Borrow::Exclusive, {arg("words"), arg("scores")}, "Part 7: Load IDF into hybrid engine.",
    [](ZirEngine& engine, std::vector<std::string> words, IdfScores scores) {
      return load_hybrid_idf(engine, std::move(words), std::move(scores.values), scores.first_refused);
    }};

// scale defaults to None, so a call with only enabled passes an empty std::optional<float>.
const MethodRegistration set_hybrid_16view_method{
    "set_hybrid_16view", Borrow::Exclusive, {arg("enabled"), opt("scale")},
    "Part 7: Enable holographic 16-view and optional scale.",
    [](ZirEngine& engine, bool enabled, std::optional<float> scale) { set_hybrid_16view(engine, enabled, scale); }};

// All five arguments are required. The frame's converted values are passed as const references.
// After the call, ids, gammas, the doc_words lists and their words add up as owning items.
// embeddings_flat counts only when its bytes reach kBytesFreedInBackground, and passage_counts
// always counts zero.
const MethodRegistration add_hybrid_docs_method{
    "add_hybrid_docs", Borrow::Exclusive,
    {arg("ids"), arg("embeddings_flat"), arg("passage_counts"), arg("gammas"), arg("doc_words")},
    "Part 7: Add documents to hybrid engine (flat embeddings, passage counts, gammas, doc words).",
    [](ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<float>& embeddings_flat,
       const PassageCounts& passage_counts, const std::vector<float>& gammas,
       const std::vector<std::vector<std::string>>& doc_words) {
      // Only the values member of passage_counts reaches add_hybrid_docs.
      return add_hybrid_docs(engine, ids, embeddings_flat, passage_counts.values, gammas, doc_words);
    }};

// route_str is passed through unchanged, as a const reference to the converted string.
const MethodRegistration set_hybrid_force_route_method{
    "set_hybrid_force_route", Borrow::Exclusive, {arg("route_str")},
    "Part 7: Force routing for hybrid engine (e.g. \"FullHybrid\" for LEMBNeedleRetrieval).",
    [](ZirEngine& engine, const std::string& route_str) { set_hybrid_force_route(engine, route_str); }};

// alpha is converted (so a value that is not a float is refused) and then not used.
const MethodRegistration search_hybrid_method{
    "search_hybrid", Borrow::Exclusive, {arg("query_text"), arg("query_emb"), arg("alpha"), arg("top_k")},
    "Part 7: Hybrid search (delegate to HybridEngine).",
    [](ZirEngine& engine, const std::string& query_text, std::vector<float> query_emb, float /*alpha*/,
       uint64_t top_k) { return search_hybrid(engine, query_text, std::move(query_emb), top_k); }};

// It has no parameters, so it is registered as METH_NOARGS under the shared borrow.
const MethodRegistration get_hybrid_stats_method{
    "get_hybrid_stats", Borrow::Shared, {},
    "Part 7: Get hybrid engine stats (num_documents, total_passages, vocabulary_size).",
    [](const ZirEngine& engine) { return get_hybrid_stats(engine); }};

}  // namespace

}  // namespace zir::binding
