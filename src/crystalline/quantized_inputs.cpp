// Checks of caller-given document batches and IDF tables, shared by both quantized engines.
#include "crystalline/quantized_inputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zir {

namespace {

// Success when the list has exactly one entry per id; otherwise a value error with both counts,
// e.g. "gammas has 2 entries, but ids has 3".
Status one_per_id(const char* list, size_t entries, size_t ids) {
  if (entries == ids) return {};
  return Error::value(std::string(list) + " has " + std::to_string(entries) + " entries, but ids has " +
                      std::to_string(ids) + ": a batch needs one per document");
}

const char* non_finite_name(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0.0 ? "inf" : "-inf";
}

}  // namespace

Status check_document_batch(std::span<const std::string> ids, std::span<const float> embeddings_flat,
                            std::span<const uint64_t> passage_counts, std::span<const float> gammas,
                            std::span<const std::vector<std::string>> doc_words, uint64_t dim) {
  // The three per-id lists are checked in this order, and only the first mismatch is reported.
  if (Status st = one_per_id("passage_counts", passage_counts.size(), ids.size()); !st.ok()) return st;
  if (Status st = one_per_id("gammas", gammas.size(), ids.size()); !st.ok()) return st;
  if (Status st = one_per_id("doc_words", doc_words.size(), ids.size()); !st.ok()) return st;
  uint64_t rows = 0;
  bool fits = true;
  // Once any addition overflows, fits stays false, so the wrapped value left in rows is never
  // reported or compared.
  for (uint64_t count : passage_counts) fits &= !__builtin_add_overflow(rows, count, &rows);
  uint64_t expected = 0;
  // With passage_counts {2, 3} and dim 4, rows is 5 and expected is 20 floats.
  fits &= !__builtin_mul_overflow(rows, dim, &expected);
  if (fits && expected == embeddings_flat.size()) return {};
  const std::string product = fits ? std::to_string(rows) + " x " + std::to_string(dim) + " = " +
                                         std::to_string(expected)
                                   : std::string("more than 2^64");
  return Error::value("embeddings_flat has " + std::to_string(embeddings_flat.size()) +
                      " values, but sum(passage_counts) x dim is " + product);
}

bool idf_value_refused(float v) { return !std::isfinite(v) || std::fabs(v) > kMaxIdfMagnitude; }

Status check_idf_table(std::span<const std::string> words, std::span<const float> scores, PassedIdfValue passed) {
  // Only pairs present in both lists are checked; extra words or scores are ignored.
  const size_t n = std::min(words.size(), scores.size());
  for (size_t i = 0; i < n; ++i) {
    if (!idf_value_refused(scores[i])) continue;
    // The default index SIZE_MAX matches no i, so without a known passed value the stored float is
    // shown.
    const bool known = passed.index == i;
    const double shown = known ? passed.value : scores[i];
    // A passed 1e39 rounds to infinity as a float, but the double shown is finite, so it reaches
    // the bound message with its digits rather than "inf".
    if (!std::isfinite(shown)) {
      return Error::value("the IDF value of '" + words[i] + "' is " + non_finite_name(shown) +
                          "; IDF values must be finite numbers");
    }
    // The shortest text that reads back as the value: every digit that sets it beyond the bound.
    char value[32];
    const auto written = known ? std::to_chars(value, value + sizeof value, shown)
                               : std::to_chars(value, value + sizeof value, scores[i]);
    return Error::value("the IDF value of '" + words[i] + "' is " + std::string(value, written.ptr) +
                        "; IDF values must lie between -1e9 and 1e9");
  }
  return {};
}

}  // namespace zir
