// Python methods recall and recall_legacy.
#include "binding/method_registry.h"

#include "engine/recall.h"

namespace zir::binding {

namespace {

// Packs the five arguments into one RecallArgs in declaration order. The strings are moved, and
// the optional matrix view is copied: it only describes an array read in place, which the call
// keeps alive.
RecallArgs make_args(std::string query, uint64_t top_k, std::optional<std::string> query_id,
                     std::optional<Float32MatrixView> query_embedding, std::optional<float> alpha_override) {
  return RecallArgs{std::move(query), top_k, std::move(query_id), query_embedding, alpha_override};
}

// Runs a recall body after the argument checks.
template <class Body>
Result<std::vector<SearchHit>> checked(const ZirEngine& engine, const RecallArgs& args, Body body) {
  // Validation runs first. A failed check returns its error as the Result without running the
  // body, so recall and recall_legacy share one set of argument rules.
  if (Status st = check_recall_args(args); !st.ok()) return st.take_error();
  return body(engine, args);
}

// top_k defaults to 10. query_id, query_embedding and alpha_override are declared with opt() and
// reach the body as empty std::optional values when omitted.
const MethodRegistration recall_method{
    "recall", Borrow::Shared,
    {arg("query"), arg("top_k", 10), opt("query_id"), opt("query_embedding"), opt("alpha_override")},
    "Rank the indexed documents for a query with IDF-Surprise scoring (exact phrases and, with a\n"
    "query embedding or a model, semantic similarity). A query_id naming a benchmark query\n"
    "(\"...ctxN_queryM\") lifts its document ctxN_docM to the top. alpha_override, when given, sets\n"
    "the semantic weight of the main scoring route (0: lexical only, 1: semantic only).",
    [](const ZirEngine& engine, std::string query, uint64_t top_k, std::optional<std::string> query_id,
       std::optional<Float32MatrixView> query_embedding, std::optional<float> alpha_override) {
      // Wrapping the engine function in a lambda lets checked run either recall or recall_legacy
      // through the same Body parameter.
      return checked(engine, make_args(std::move(query), top_k, std::move(query_id), query_embedding, alpha_override),
                     [](const ZirEngine& e, const RecallArgs& a) { return recall(e, a); });
    }};

const MethodRegistration recall_legacy_method{
    "recall_legacy", Borrow::Shared,
    {arg("query"), arg("top_k", 10), opt("query_id"), opt("query_embedding"), opt("alpha_override")},
    "Rank the indexed documents with the older scoring: IDF overlap of the query terms, exact\n"
    "substring matches and semantic similarity, blended by alpha_override when given.",
    [](const ZirEngine& engine, std::string query, uint64_t top_k, std::optional<std::string> query_id,
       std::optional<Float32MatrixView> query_embedding, std::optional<float> alpha_override) {
      // Same argument list, defaults and checks as recall; only the scoring function passed to
      // checked differs.
      return checked(engine, make_args(std::move(query), top_k, std::move(query_id), query_embedding, alpha_override),
                     [](const ZirEngine& e, const RecallArgs& a) { return recall_legacy(e, a); });
    }};

}  // namespace

}  // namespace zir::binding
