// Query analysis of the crystalline index: the query's words, the terms to look for (known
// words, numeric pass-keys, compound parts, fuzzy-phonetic corrections of unknown words), the
// mean IDF, the unknown-word share and the suggested route. The analysis reads word tables it is
// given, so recall can hand it cached IDF tables and other engines their own maps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "crystalline/crystalline_route.h"

namespace zir {

struct CrystallineIndex;

struct CrystallineQueryAnalysis {
  std::vector<std::string> words;  // query_words of the query, in order, repeats kept
  StringSet terms;                 // every term to search for
  float mean_idf = 0.0f;
  float oov_ratio = 0.0f;          // unknown words / words that are not numeric pass-keys
  bool has_numeric_key = false;
  CrystallineRoute route = CrystallineRoute::PureSemantic;
  bool expanded = false;           // some unknown word was replaced by fuzzy expansions
};

// Membership in a set of words, whatever container holds them (a StringSet, or the keys of a
// word index): anything with contains(std::string_view). The set must outlive the view.
class VocabularyView {
 public:
  template <class Set>
  VocabularyView(const Set& set)  // NOLINT(google-explicit-constructor): tables are brace-built
      : set_(&set), contains_([](const void* s, std::string_view w) { return static_cast<const Set*>(s)->contains(w); }) {}
  bool contains(std::string_view word) const { return contains_(set_, word); }

 private:
  const void* set_;
  bool (*contains_)(const void*, std::string_view);
};

// The word tables an analysis reads: normalised word -> IDF, every indexed word, and Soundex
// code -> the normalised words with that code.
struct QueryWordTables {
  const StringMap<float>& idf;
  VocabularyView vocabulary;
  const StringMap<StringSet>& soundex_index;
};

// Constants of the analysis that are part of behaviour.
inline constexpr float kPasskeyWeight = 5.0f;
inline constexpr float kVocabularyOnlyWeight = 1.5f;
inline constexpr float kHighIdfThreshold = 2.5f;       // exclusive
inline constexpr float kMeanIdfUnknownOnly = 1.0f;
inline constexpr float kMeanIdfNumericKey = 10.0f;
inline constexpr float kMeanIdfEmptyQuery = 0.5f;
inline constexpr size_t kLongQueryWords = 9;
inline constexpr float kSemanticMaxMeanIdf = 1.2f;     // inclusive
inline constexpr float kSemanticMaxOovRatio = 0.1f;    // exclusive
inline constexpr size_t kMaxFuzzyCandidates = 5;

// Never fails and changes nothing.
CrystallineQueryAnalysis analyze_query(std::string_view query, const QueryWordTables& tables);
// The analysis over the index's own text_idf, word index (its words are the vocabulary) and
// text_soundex_index.
CrystallineQueryAnalysis analyze_query(const CrystallineIndex& index, std::string_view query);

}  // namespace zir
