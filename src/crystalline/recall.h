// Recall scoring of the crystalline index: the lexical route (IDF share of the query terms), the
// semantic route (document-embedding similarity) and the main route (IDF-Surprise with the
// exact-substring, phrase and semantic terms), chosen by the query analysis.
//
// The index is only read: the word statistics come from an IdfCache, which holds the tables a
// refreshed copy of the index would have. Scoring runs on the calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/search_hit.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/idf_cache.h"
#include "crystalline/query_analysis.h"

namespace zir {

// Constants of the scoring that are part of behaviour.
inline constexpr float kLexicalDefaultIdf = 1.0f;   // lexical route: term without an IDF
inline constexpr float kMainDefaultIdf = 0.5f;      // main route: term without an IDF
inline constexpr float kRareTermIdf = 2.5f;         // exclusive
inline constexpr float kRareWeight = 0.7f;
inline constexpr float kCommonWeight = 0.3f;
inline constexpr float kSurpriseDivisor = 10.0f;
inline constexpr float kSurpriseCap = 1.0f;
inline constexpr float kLengthSlope = 0.35f;
inline constexpr float kLengthOffset = 0.65f;
inline constexpr float kLengthFloor = 0.5f;
inline constexpr float kAverageLengthFloor = 1.0f;
inline constexpr float kMeanQueryIdfFloor = 0.001f;
inline constexpr float kPhraseMeanIdfFloor = 2.2f;  // inclusive
inline constexpr size_t kPhraseMinBytes = 10;
inline constexpr float kPhraseFactor4 = 1.25f;
inline constexpr float kPhraseFactor3 = 1.15f;
inline constexpr float kExactSubstringScore = 1.0f;

// Up to k hits sorted by score, highest first. A query embedding, when given, may be of any
// length: dot products run over the shorter of the two vectors. semantic_weight, when given,
// replaces the computed semantic weight of the main route (limited to [0, 1]). Never fails.
std::vector<SearchHit> recall(const CrystallineIndex& index, IdfCache& cache, std::string_view query, size_t k,
                              std::optional<std::span<const float>> query_embedding,
                              std::optional<float> semantic_weight = std::nullopt);

// The query analysis over the cache's word tables (sync the cache first). Every word whose IDF
// the analysis reads is covered in the cache's query table, which then serves the scoring too.
CrystallineQueryAnalysis analyze_with_cache(IdfCache& cache, std::string_view query);

// For each id of doc_ids, in order, that has a document embedding: (id, max(dot, 0)), the dot
// product over the first min(lengths) components as a 32-bit sum in index order.
std::vector<SearchHit> semantic_doc_score(const CrystallineIndex& index, const std::vector<std::string>& doc_ids,
                                          std::span<const float> query);

// ---- pieces shared with the engine's legacy recall ------------------------------------------

// Sequential 32-bit dot product over the first min(a.size(), b.size()) components.
float dot_prefix(std::span<const float> a, std::span<const float> b);
// max(x, 0) where a NaN gives 0.
inline float clamp_positive(float x) { return x > 0.0f ? x : 0.0f; }
// The semantic score of a document: the best passage when it has passage embeddings (0 for an
// empty list; the document embedding is then not consulted), else its document embedding, else 0.
float doc_semantic_score(const RecallDoc& doc, std::span<const float> query);
// Whether `text` contains `needle` as a byte substring (an empty needle is always contained).
bool contains_bytes(std::string_view text, std::string_view needle);
// The first place at or after `from` where `needle` occurs in `text` as a byte substring, or
// npos; the same answer as std::string_view::find, faster on short needles and texts.
size_t find_bytes(std::string_view text, std::string_view needle, size_t from);

// A substring to look for in many documents, with its trigram sketch.
struct Needle {
  std::string text;
  TrigramSketch sketch;
  explicit Needle(std::string t) : text(std::move(t)), sketch(TrigramSketch::of(text)) {}
};
// Whether document `doc` of the cache has a lower-cased text that contains the needle.
inline bool doc_contains(const IdfCache& cache, uint32_t doc, const Needle& needle) {
  return cache.sketches()[doc].may_contain(needle.sketch) && contains_bytes(cache.lower_text(doc), needle.text);
}

// The candidates of a set of terms and their matched-term statistics: the documents of the terms'
// inverted-index sets, each once, in document-number order (doc_ids order); for every term that is a word of a
// document's current text, its statistics are accumulated in the iteration order of `terms`.
// With no such document at all, every document of the index (once) is a candidate with empty
// statistics.
struct RecallCandidate {
  uint32_t matched = 0;              // matched terms
  float matched_idf = 0.0f;          // sum of their IDFs, 0.5 when missing
  float matched_lexical_idf = 0.0f;  // sum of their IDFs, 1.0 when missing
  float rare = 0.0f;                 // sum of ln(count + 1) x IDF over matched rare terms
  float common = 0.0f;               // the same over the other matched terms
};
// Only one candidate set per thread is valid at a time (they share a scratch table).
class CandidateSet {
 public:
  CandidateSet(IdfCache& cache, const StringSet& terms);
  // Document numbers of the candidates, ascending.
  const std::vector<uint32_t>& docs() const { return docs_; }
  // The statistics of a candidate (doc must be one of docs()).
  const RecallCandidate& get(uint32_t doc) const { return acc_[doc]; }
  // The candidate of a document number, or null.
  const RecallCandidate* find(uint32_t doc) const {
    return doc < size_ && stamps_[doc] == stamp_ ? &acc_[doc] : nullptr;
  }
 private:
  std::vector<uint32_t> docs_;
  // The thread's scratch tables (see recall.cpp), valid while this set is the current one.
  RecallCandidate* acc_ = nullptr;
  const uint32_t* stamps_ = nullptr;
  size_t size_ = 0;
  uint32_t stamp_ = 0;
};

// Ranks scored entries: highest score first, equal scores in ascending `order`; NaN scores sort
// last. Keeps the first k. Equivalent to a stable sort by score followed by a cut.
struct RankedEntry {
  float score;
  uint32_t order;  // creation order among the entries
  uint32_t ref;    // caller's reference (document number, list position)
};
void rank_and_cut(std::vector<RankedEntry>& entries, size_t k);

}  // namespace zir
