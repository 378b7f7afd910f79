// The engine's model steps: loading the model while an engine is constructed, the crystalline
// index's own tokenizer copy, and the body of the load_model method.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/delta_net_model.h"
#include "tokenizer/tokenizer.h"

namespace zir {

// A path handed to the operating system must not hold a NUL character (it would silently cut
// the path there): a value error "{parameter}: embedded null character in path" when it does.
Status check_path_text(std::string_view path, std::string_view parameter);

// Construction step for a model path that exists: loads the model and prints
// "✅ ZIR loaded from: {path}" or "❌ ZIR load error: {message}". Nothing on failure.
std::optional<DeltaNetModel> load_model_at_construction(const std::string& model_path);

// The crystalline index's tokenizer: a copy of the model's tokenizer with truncation and padding
// off; nothing when there is no model or it has no tokenizer.
std::optional<tok::Tokenizer> index_tokenizer_copy(const std::optional<DeltaNetModel>& model);

// Body of load_model: refuses a path holding a NUL character (check_path_text), then loads from
// `path` with no existence test and no printed line of its own.
// On success the new model replaces `model` and the result is true; on failure `model` is left
// as it was and the error is a runtime error "Failed to load model: {message}".
Result<bool> load_model(std::optional<DeltaNetModel>& model, const std::string& path);

}  // namespace zir
