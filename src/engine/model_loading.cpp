// Model loading as the engine uses it: the lines printed at construction, the index's tokenizer
// copy and load_model, which keeps the earlier model when the new one fails to load.
#include "engine/model_loading.h"

#include "common/log.h"

namespace zir {

Status check_path_text(std::string_view path, std::string_view parameter) {
  if (path.find('\0') == std::string_view::npos) return {};
  return Error::value(std::string(parameter) + ": embedded null character in path");
}

std::optional<DeltaNetModel> load_model_at_construction(const std::string& model_path) {
  auto loaded = DeltaNetModel::load(model_path);
  if (!loaded.ok()) {
    log_line("❌ ZIR load error: " + loaded.error().message);
    return std::nullopt;
  }
  log_line("✅ ZIR loaded from: " + model_path);
  return std::move(loaded).value();
}

std::optional<tok::Tokenizer> index_tokenizer_copy(const std::optional<DeltaNetModel>& model) {
  if (!model || !model->tokenizer) return std::nullopt;
  tok::Tokenizer copy = *model->tokenizer;
  copy.set_truncation(std::nullopt);  // padding is always off
  return copy;
}

Result<bool> load_model(std::optional<DeltaNetModel>& model, const std::string& path) {
  if (Status st = check_path_text(path, "path"); !st.ok()) return st.take_error();
  auto loaded = DeltaNetModel::load(path);
  if (!loaded.ok()) return Error::runtime("Failed to load model: " + loaded.error().message);
  model = std::move(loaded).value();
  return true;
}

}  // namespace zir
