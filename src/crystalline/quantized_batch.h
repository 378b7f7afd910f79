// The slow half of adding a document batch, shared by the crystalline index and the hybrid
// engine: every document's cleaned words and every row's code, made before the engine's tables
// take the batch. It asks the interruption check as it goes, and a batch stopped part way
// (Ctrl-C) leaves the engine as it was; the tables are then filled from the prepared values. It
// leaves out what each engine does with them (ids, offsets, postings, entities).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crystalline/quantized_codes.h"

namespace zir {

struct PreparedBatch {
  std::vector<CleanedDocWords> words;  // one per document word list, in batch order
  // The geometry the codes were made with: the engine's, with the batch's 16-view scale when
  // 16-view codes are on.
  CodeGeometry geometry;
  // The size of the code store before the batch's codes: where they begin, and the size that
  // undoes them.
  size_t codes_before = 0;
};

// Appends to `codes` one code of geometry.code_size() bytes per row of dim floats (a shorter
// last row is coded with its missing components as 0; nothing without rows or with dim 0),
// written in place so that a large batch is never held twice. Nothing, and `codes` as it was,
// when the interruption check stopped the preparation.
std::optional<PreparedBatch> prepare_batch(const std::vector<std::vector<std::string>>& doc_words,
                                           std::span<const float> embeddings_flat, std::span<const float> corpus_mean,
                                           CodeGeometry geometry, std::vector<uint8_t>& codes);

}  // namespace zir
