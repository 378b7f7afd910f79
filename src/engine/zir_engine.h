// ZirEngine: the state behind one Python engine object (the crystalline index, the optional
// model, the optional hybrid engine, the back-end name, the ids of indexing calls, the
// super-chunk token limit), its construction and the reset shared by `clear` and the benchmark
// indexing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystalline/crystalline_index.h"
#include "crystalline/idf_cache.h"
#include "model/delta_net_model.h"
#include "obx_dropin/hybrid_engine.h"

namespace zir {

inline constexpr std::string_view kBackendCrystalline = "crystalline";
inline constexpr std::string_view kBackendObxDropin = "obx_dropin";

// Token limit that sizes the super-chunks of long texts in encode (4 x limit characters each).
inline constexpr uint64_t kDefaultTokenLimit = 8192;

struct ZirEngine {
  CrystallineIndex crystalline;
  std::optional<DeltaNetModel> model;
  std::optional<HybridEngine> hybrid_engine;  // the "obx_dropin" engine, created on demand
  std::string backend{kBackendCrystalline};  // always exactly "crystalline" or "obx_dropin"
  std::vector<std::string> doc_ids;          // one entry per indexing call, in call order
  uint64_t token_limit = kDefaultTokenLimit;
  // Word statistics of recall, rebuilt when the crystalline index changes. Mutable: the recall
  // methods hold a shared borrow, and calls never overlap (see crystalline/idf_cache.h).
  mutable IdfCache recall_cache;

  // Builds an engine; prints the model lines; always succeeds (a missing path or a failed load
  // leaves the engine without a model).
  static ZirEngine create(const std::optional<std::string>& model_path, const std::optional<std::string>& backend);

  // Under "obx_dropin" drops the hybrid engine; then empties doc_ids and the crystalline index
  // (keeping its tokenizer and settings). Throws with the engine as it was.
  void reset_indexes();
};

// The back-end name rule: full Unicode lower-casing, then "obx_dropin" when it matches exactly,
// otherwise "crystalline". Nothing is trimmed and no name is refused.
std::string backend_from_name(std::string_view name);

}  // namespace zir
