// Crystalline text-search method bodies: each calls one operation of the engine's index.
#include "engine/text_search.h"

namespace zir {

// Only engine.crystalline is read, so under the obx_dropin back end too the hits come from the
// crystalline index and never from hybrid_engine.
std::vector<SearchHit> search_exact(const ZirEngine& engine, const std::string& query) {
  return engine.crystalline.search_exact(query);
}

std::vector<std::pair<std::string, uint64_t>> search_all_instances(const ZirEngine& engine, const std::string& query) {
  return engine.crystalline.search_all_instances(query);
}

// top_k is handed to the index unchanged, keeping its signed int32_t type; no range check happens
// here.
std::vector<std::pair<std::string, std::string>> search_kv(const ZirEngine& engine, const std::string& key,
                                                           int32_t top_k) {
  return engine.crystalline.search_kv(key, top_k);
}

std::optional<std::pair<std::string, std::string>> recall_context(const ZirEngine& engine, const std::string& key,
                                                                  uint64_t context_chars) {
  return engine.crystalline.recall_context(key, context_chars);
}

std::optional<std::string> get_document(const ZirEngine& engine, const std::string& doc_id) {
  return engine.crystalline.get_document(doc_id);
}

// Answers from the crystalline index alone; the engine's doc_ids, which record indexing calls, are
// not consulted.
bool has_document(const ZirEngine& engine, const std::string& doc_id) {
  return engine.crystalline.has_document(doc_id);
}

}  // namespace zir
