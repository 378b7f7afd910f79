// Python methods search_exact, search_all_instances, search_kv, recall_context, get_document and
// has_document.
#include "binding/method_registry.h"

#include "engine/text_search.h"

namespace zir::binding {

namespace {

// Every method in this file takes a Shared borrow and a const engine, so these lookups can run
// alongside each other.
const MethodRegistration search_exact_method{
    "search_exact", Borrow::Shared, {arg("query")}, "Search exact - Perfect recall search (exact string match)",
    [](const ZirEngine& engine, const std::string& query) { return search_exact(engine, query); }};

const MethodRegistration search_all_instances_method{
    "search_all_instances", Borrow::Shared, {arg("query")}, "Search all instances - Find ALL occurrences count",
    [](const ZirEngine& engine, const std::string& query) { return search_all_instances(engine, query); }};

// Here top_k is int32_t and defaults to 1, unlike the uint64_t top_k of the recall methods. A
// negative value is representable, and search_kv decides how it is handled.
const MethodRegistration search_kv_method{
    "search_kv", Borrow::Shared, {arg("key"), arg("top_k", 1)}, "Search KV - Extract key-value pairs",
    [](const ZirEngine& engine, const std::string& key, int32_t top_k) { return search_kv(engine, key, top_k); }};

const MethodRegistration recall_context_method{
    "recall_context", Borrow::Shared, {arg("key"), arg("context_chars", 100)},
    "Recall context - Get surrounding text around a match",
    [](const ZirEngine& engine, const std::string& key, uint64_t context_chars) {
      // context_chars defaults to 100 and is unsigned; how a window is clipped at text edges is up
      // to the engine.
      return recall_context(engine, key, context_chars);
    }};

const MethodRegistration get_document_method{
    "get_document", Borrow::Shared, {arg("doc_id")},
    "Get document by ID\nPHASE 1b: Now delegates to crystalline's text_store",
    [](const ZirEngine& engine, const std::string& doc_id) { return get_document(engine, doc_id); }};

// Only reports presence; get_document above is the call that returns the text.
const MethodRegistration has_document_method{
    "has_document", Borrow::Shared, {arg("doc_id")}, "Check if document exists",
    [](const ZirEngine& engine, const std::string& doc_id) { return has_document(engine, doc_id); }};

}  // namespace

}  // namespace zir::binding
