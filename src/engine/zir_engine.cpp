// Construction of a ZirEngine (model step, crystalline index with its tokenizer copy, back-end
// name) and the index reset shared by `clear` and the benchmark indexing.
#include "engine/zir_engine.h"

#include <malloc.h>
#include <sys/stat.h>

#include <memory>

#include "common/log.h"
#include "engine/model_loading.h"
#include "text/unicode.h"

namespace zir {

namespace {

constexpr std::string_view kNoModelLine = "❌ No model path provided or path does not exist: ";

// The file-system metadata query, following symbolic links.
bool path_metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<DeltaNetModel> construction_model(const std::optional<std::string>& model_path) {
  if (!model_path.has_value() || model_path->empty()) {
    log_line(kNoModelLine);
    return std::nullopt;
  }
  if (!path_metadata_readable(*model_path)) {
    log_line(std::string(kNoModelLine) + *model_path);
    return std::nullopt;
  }
  return load_model_at_construction(*model_path);
}

}  // namespace

std::string backend_from_name(std::string_view name) {
  return text::to_lower(name) == kBackendObxDropin ? std::string(kBackendObxDropin)
                                                   : std::string(kBackendCrystalline);
}

ZirEngine ZirEngine::create(const std::optional<std::string>& model_path, const std::optional<std::string>& backend) {
  ZirEngine engine;
  engine.model = construction_model(model_path);
  TokenizerHandle index_tokenizer;
  if (std::optional<tok::Tokenizer> copy = index_tokenizer_copy(engine.model)) {
    index_tokenizer = std::make_shared<const tok::Tokenizer>(std::move(*copy));
  }
  engine.crystalline = CrystallineIndex::create(std::move(index_tokenizer));
  engine.backend = backend.has_value() ? backend_from_name(*backend) : std::string(kBackendCrystalline);
  return engine;
}

void ZirEngine::reset_indexes() {
  // The index's clear is the one step that allocates, and a failed one changes nothing: it goes
  // first, so that a failed reset leaves the whole engine as it was.
  crystalline.clear();
  if (backend == kBackendObxDropin) hybrid_engine.reset();
  std::vector<std::string>().swap(doc_ids);
  recall_cache = IdfCache();
  // The freed blocks of a large index sit in the allocator's free lists; hand the whole pages
  // back to the system so that the process shrinks.
  ::malloc_trim(0);
}

}  // namespace zir
