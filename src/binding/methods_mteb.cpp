// Python methods of the benchmark glue: index_mteb, index_mteb_quantized, search_mteb,
// evaluate_retrieval, evaluate_batch_hybrid and evaluate_batch_crystalline.
#include "binding/method_registry.h"

#include <tuple>

#include "binding/arg_convert.h"
#include "engine/mteb.h"

namespace zir::binding {

namespace {

using Counts = std::tuple<uint64_t, uint64_t, uint64_t>;
using Rows = std::vector<std::vector<float>>;
using IdLists = std::vector<std::vector<std::string>>;

// This packs the counts in the order correct, extended, total, the tuple order these methods
// return.
Counts as_tuple(const EvalCounts& c) { return {c.correct, c.extended, c.total}; }

// An absent count stays absent, so evaluate_batch_hybrid can give None instead of a tuple.
std::optional<Counts> as_tuple(const std::optional<EvalCounts>& c) {
  if (!c) return std::nullopt;
  return as_tuple(*c);
}

// task_name and encode_kwargs are still converted, so a value of the wrong kind fails the call.
// The body then ignores them.
const MethodRegistration index_mteb_method{
    "index_mteb", Borrow::Exclusive,
    {arg("corpus_ids"), arg("corpus_texts"), arg("task_name"), opt("encode_kwargs")},
    "MTEB index() - One entry point handling all backends and logic\n"
    "\n"
    "Replaces the script's corpus parsing, passage chunking, IDF and back-end loading functions.\n"
    "Handles corpus parsing, passage chunking, IDF, Gamma, and routing.",
    [](ZirEngine& engine, std::vector<std::string> corpus_ids, std::vector<std::string> corpus_texts,
       const std::string&, const std::optional<DictArg>&) -> Status {
      // Only the ids and texts are passed on. The Status from index_mteb is the method's result.
      return index_mteb(engine, corpus_ids, corpus_texts);
    }};

// Same parameter shape as index_mteb, except that the body calls build_mteb_index. _encode_kwargs
// is converted but not used.
const MethodRegistration index_mteb_quantized_method{
    "index_mteb_quantized", Borrow::Exclusive,
    {arg("ids"), arg("texts"), arg("task_name"), opt("_encode_kwargs")},
    "Internal implementation of the quantized indexing (HDC + IDF + Passages)",
    [](ZirEngine& engine, std::vector<std::string> ids, std::vector<std::string> texts, const std::string&,
       const std::optional<DictArg>&) -> Status { return build_mteb_index(engine, ids, texts); }};

// task_name is optional and is passed on. top_k defaults to 10. _encode_kwargs is converted and
// dropped.
const MethodRegistration search_mteb_method{
    "search_mteb", Borrow::Exclusive,
    {arg("qids"), arg("texts"), opt("task_name"), arg("top_k", 10), opt("_encode_kwargs")},
    "Part 8: Unified MTEB Search (replaces Python search logic)\n"
    "Handles adaptive alpha, backend routing, and batching.",
    [](ZirEngine& engine, std::vector<std::string> qids, std::vector<std::string> texts,
       std::optional<std::string> task_name, uint64_t top_k, const std::optional<DictArg>&) {
      return search_mteb(engine, qids, texts, task_name, top_k);
    }};

// _qids is converted, so it must be a list of strings, but it is not passed to evaluate_retrieval.
const MethodRegistration evaluate_retrieval_method{
    "evaluate_retrieval", Borrow::Exclusive,
    {arg("_qids"), arg("query_texts"), arg("expected_ids"), arg("top_k")},
    "Part 3: Evaluation for MTEB (replaces Python evaluate_needle_batch)\n"
    "Handles encoding and extended qrels check.",
    [](ZirEngine& engine, const std::vector<std::string>&, std::vector<std::string> query_texts,
       IdLists expected_ids, uint64_t top_k) -> Result<Counts> {
      // counts is a Result. Its error and its value must be taken apart here, because the method
      // returns a tuple rather than EvalCounts.
      auto counts = evaluate_retrieval(engine, query_texts, expected_ids, top_k);
      // The error is moved out unchanged, so it is raised as the Python exception of its own kind.
      if (!counts.ok()) return counts.take_error();
      return as_tuple(*counts);
    }};

// query_embeddings is taken as a list of float lists. Each row counts as an owning item when
// deciding whether to free the arguments in the background.
const MethodRegistration evaluate_batch_hybrid_method{
    "evaluate_batch_hybrid", Borrow::Exclusive,
    {arg("query_embeddings"), arg("query_texts"), arg("expected_doc_ids_list"), arg("top_k")},
    "Part 7: Evaluate batch with extended qrels (needle/passkey tasks).\n"
    "Returns (correct_count, extended_count, total).",
    [](ZirEngine& engine, Rows query_embeddings, std::vector<std::string> query_texts, IdLists expected_doc_ids_list,
       uint64_t top_k) -> Result<std::optional<Counts>> {
      // This uses the same error-or-value split as evaluate_retrieval. Here the value may be
      // empty.
      auto counts = evaluate_batch_hybrid(engine, query_embeddings, query_texts, expected_doc_ids_list, top_k);
      if (!counts.ok()) return counts.take_error();
      // The optional overload of as_tuple is chosen here, so an empty result reaches Python as
      // None.
      return as_tuple(*counts);
    }};

// This method takes the shared borrow, unlike evaluate_batch_hybrid, and so must take const
// ZirEngine&.
const MethodRegistration evaluate_batch_crystalline_method{
    "evaluate_batch_crystalline", Borrow::Shared,
    {arg("query_embeddings"), arg("query_texts"), arg("expected_doc_ids_list"), arg("top_k")},
    "Evaluate batch with extended qrels (crystalline quantized path).",
    [](const ZirEngine& engine, Rows query_embeddings, std::vector<std::string> query_texts,
       IdLists expected_doc_ids_list, uint64_t top_k) {
      // evaluate_batch_crystalline is passed straight to as_tuple, so it returns counts without a
      // Result. The lambda therefore returns a plain value, and this method raises no error value.
      return as_tuple(evaluate_batch_crystalline(engine, query_embeddings, query_texts, expected_doc_ids_list, top_k));
    }};

}  // namespace

}  // namespace zir::binding
