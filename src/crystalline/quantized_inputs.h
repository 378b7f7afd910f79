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

// The largest IDF magnitude a caller's table may hold. The scores grow fastest with the IDF
// values through the proximity factor of FullHybrid, 1 + 0.25 x W^1.5, W being the sum of the
// IDF values of the query terms a document holds, which multiplies a base score of at most
// about 6 (exact-substring score or IDF-Surprise term x phrase factor, times the capital-word
// factor): a 32-bit float score stays finite while W^1.5 stays below about 3.4e38 / 0.25 / 6,
// that is W below about 2.6e25. With every |IDF| at most 1e9, W reaches that only with more
// than 2.6e16 distinct query terms, which no query held in memory has. The other IDF terms
// grow more slowly: the IDF-Surprise term s is capped at 1 from above and, with negative values,
// falls at most to -(number of matched terms) x ln(count + 1) x 0.07 x 1e9, whose cube stays
// finite for any document that fits in memory. Real IDF values are logarithms of document
// counts, below 50.
inline constexpr float kMaxIdfMagnitude = 1e9f;

// Whether an IDF table may not hold the value v: NaN, infinite, or larger in magnitude than
// kMaxIdfMagnitude.
bool idf_value_refused(float v);

// What a caller passed for the score at `index` of an IDF table, where the 32-bit score that is
// checked and stored is that value rounded (index SIZE_MAX: not known). 1000000100 rounds to
// 1000000128, and a value beyond the 32-bit range to infinity.
struct PassedIdfValue {
  size_t index = SIZE_MAX;
  double value = 0.0;
};

// A value error naming the first word whose score idf_value_refused(), among the pairs that an
// IDF load stores (the first min(len(words), len(scores))), with the value the caller passed
// when `passed` holds it for that word, else the score. Otherwise success.
Status check_idf_table(std::span<const std::string> words, std::span<const float> scores,
                       PassedIdfValue passed = {});

}  // namespace zir
