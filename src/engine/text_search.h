// Bodies of the crystalline text-search methods: search_exact, search_all_instances, search_kv,
// recall_context, get_document and has_document. They read the crystalline index whatever the
// back end is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/search_hit.h"
#include "engine/zir_engine.h"

namespace zir {

std::vector<SearchHit> search_exact(const ZirEngine& engine, const std::string& query);
std::vector<std::pair<std::string, uint64_t>> search_all_instances(const ZirEngine& engine, const std::string& query);
std::vector<std::pair<std::string, std::string>> search_kv(const ZirEngine& engine, const std::string& key,
                                                           int32_t top_k);
std::optional<std::pair<std::string, std::string>> recall_context(const ZirEngine& engine, const std::string& key,
                                                                  uint64_t context_chars);
std::optional<std::string> get_document(const ZirEngine& engine, const std::string& doc_id);
bool has_document(const ZirEngine& engine, const std::string& doc_id);

}  // namespace zir
