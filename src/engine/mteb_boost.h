// The two boosts of needle tasks in the benchmark search: the keyword boost over the documents
// of the crystalline quantized corpus (1000 per query keyword a document contains, on top of its
// search score) and the query-id boost applied to a query's score map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "crystalline/crystalline_index.h"

namespace zir {

inline constexpr float kNeedleKeywordWeight = 1000.0f;
inline constexpr size_t kNeedleBoostedDocs = 100;

// Whether a (lower-cased) task name selects the needle boosts.
bool is_needle_task(std::string_view lowered_task);

// The texts the keyword boost searches, one per quantized document of the index: its quantized
// text lower-cased when the index has doc_texts and an entry for it, else its word set joined
// by single blanks, else none (the document is skipped). Built once per search call.
class NeedleCorpus {
 public:
  explicit NeedleCorpus(const CrystallineIndex& index);
  size_t size() const { return texts_.size(); }
  const std::string* text(size_t d) const { return texts_[d] ? &*texts_[d] : nullptr; }
  const std::string& doc_id(size_t d) const { return (*doc_ids_)[d]; }

 private:
  const std::vector<std::string>* doc_ids_;
  std::vector<std::optional<std::string>> texts_;
};

// Adds 1000 x (number of keyword entries found in its text) to the score (0 when absent) of the
// up to 100 documents with the highest counts (ties in document order); no keyword, no change.
void apply_needle_keyword_boost(const NeedleCorpus& corpus, std::span<const std::string> keywords,
                                StringMap<float>& scores);

// The score map sorted by score (stable; ties in map order), through apply_query_id_boost, back
// into a map: at most top_k entries.
StringMap<float> boost_scores_by_query_id(std::string_view query_id, const StringMap<float>& scores, uint64_t top_k);

}  // namespace zir
