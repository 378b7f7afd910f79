// Bodies of the embedding-model methods of ZirEngine: encode (short texts in one packed pass,
// long texts by super-chunks, optional storing in the crystalline index), count_tokens and
// truncate_embeddings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/float_matrix.h"
#include "engine/zir_engine.h"

namespace zir {

// encode stores its texts only when asked: texts encoded as queries must not turn into
// documents of the index behind the caller's back. store_for_recall=True stores.
inline constexpr bool kDefaultStoreForRecall = false;

inline constexpr std::string_view kModelNotLoadedMessage = "Model not loaded. Please provide valid model path.";

// Rows in text order: one per short text (estimate_tokens <= 512), one per super-chunk of
// 4 x token_limit characters for a longer text. With storing, each text is indexed under its
// doc id (given, or "doc_{n}" from the engine's count) with an embedding of its own: its row,
// or for a text of several super-chunks the mean of its rows (re-normalised when normalize).
// Any error leaves the engine unchanged. No rows give a 0 x 0 matrix.
Result<Float32Matrix> encode(ZirEngine& engine, const std::vector<std::string>& texts, bool normalize,
                             uint64_t batch_size, const std::optional<std::vector<std::string>>& doc_ids,
                             std::optional<bool> store_for_recall);

// max(estimate_tokens(text), 1).
uint64_t count_tokens(std::string_view text);

// Matryoshka truncation of a caller's rows: [n, target_dim] for 64/128/256, the rows as given
// for 384, 0 x 0 for no rows; a value error for any other dimension or too few columns.
Result<Float32Matrix> truncate_embeddings(const Float32MatrixView& embeddings, uint64_t target_dim);

}  // namespace zir
