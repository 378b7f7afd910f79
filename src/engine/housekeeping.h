// Bodies of the small engine methods that need no model: clear, stats, doc_count, has_model,
// get_backend, set_backend and get_doc_ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "engine/zir_engine.h"

namespace zir {

// The 13 index statistics ("num_documents", "total_tokens", ...), in a randomly seeded map.
StringMap<uint64_t> engine_stats(const ZirEngine& engine);

void clear_engine(ZirEngine& engine);
uint64_t doc_count(const ZirEngine& engine);
bool has_model(const ZirEngine& engine);
std::string get_backend(const ZirEngine& engine);
void set_backend(ZirEngine& engine, std::string_view name);
std::vector<std::string> get_doc_ids(const ZirEngine& engine);

}  // namespace zir
