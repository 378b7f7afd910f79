// The checks that both quantized engines (the crystalline index and the hybrid engine) run on
// what a caller hands them before anything is stored: a document batch whose lists agree, and an
// IDF table of finite values. The engines' own batch and IDF operations accept their lists as
// they come; the methods that take these lists from outside call these checks first, so that a
// refused call leaves the engine exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace zir {

// A value error naming the first list of a document batch (the lists of add_crystalline_docs /
// add_hybrid_docs) that disagrees: passage_counts, gammas and doc_words need one entry per id,
// and embeddings_flat exactly sum(passage_counts) x dim floats (rows of dim floats, passages of
// every document laid end to end). Otherwise success.
Status check_document_batch(std::span<const std::string> ids, std::span<const float> embeddings_flat,
                            std::span<const uint64_t> passage_counts, std::span<const float> gammas,
                            std::span<const std::vector<std::string>> doc_words, uint64_t dim);

// A value error naming the first word whose score is NaN or infinite, among the pairs that an
// IDF load stores (the first min(len(words), len(scores))). Otherwise success.
Status check_idf_table(std::span<const std::string> words, std::span<const float> scores);

}  // namespace zir
