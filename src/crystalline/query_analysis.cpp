// The crystalline query analysis: one pass over the query words, then mean IDF, unknown share,
// trigger and route.
#include "crystalline/query_analysis.h"

#include <algorithm>
#include <array>
#include <utility>

#include "crystalline/crystalline_index.h"
#include "text/query_helpers.h"
#include "text/words.h"

namespace zir {

namespace {

// A known compound word and the two parts it is split into when the word itself is unknown.
struct Compound {
  std::string_view word;
  std::array<std::string_view, 2> parts;
};
constexpr std::array<Compound, 3> kCompounds = {{
    {"passkey", {"pass", "key"}},
    {"passcode", {"pass", "code"}},
    {"password", {"pass", "word"}},
}};
// Any query word equal to one of these sends the query to the PureLexical route, whatever its
// length. The test is on the words, not the terms.
constexpr std::array<std::string_view, 5> kLexicalTriggers = {"serial", "needle", "password", "passcode",
                                                              "passkey"};
constexpr size_t kMinTermBytes = 3;  // compound parts of 2 bytes or less are not terms

// A linear scan of the three compounds; returns nullptr for any other word.
const Compound* find_compound(std::string_view word) {
  for (const auto& c : kCompounds) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// Spelling candidates of an unknown word: the closest words of its Soundex bucket (stable by
// distance, at most 5), or the word itself when the bucket gives none.
std::vector<std::string> fuzzy_candidates(const std::string& word, const StringMap<StringSet>& soundex_index) {
  std::vector<std::string> out;
  auto bucket = soundex_index.find(std::string_view(text::soundex_code(word)));
  if (bucket != soundex_index.end()) {
    auto pairs = text::fuzzy_matches(word, bucket->second);
    // A stable sort keeps the order from fuzzy_matches among candidates at equal distance, so the
    // top five do not vary between runs.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const size_t keep = std::min(pairs.size(), kMaxFuzzyCandidates);
    for (size_t i = 0; i < keep; ++i) out.push_back(std::move(pairs[i].first));
  }
  if (out.empty()) out.push_back(word);
  return out;
}

}  // namespace

// An empty word list returns early with empty terms, mean IDF 0.5 and the PureSemantic route.
CrystallineQueryAnalysis analyze_query(std::string_view query, const QueryWordTables& tables) {
  CrystallineQueryAnalysis a;
  a.words = text::query_words(query);
  if (a.words.empty()) {
    a.mean_idf = kMeanIdfEmptyQuery;
    a.oov_ratio = 0.0f;
    a.route = CrystallineRoute::PureSemantic;
    return a;
  }

  float idf_sum = 0.0f;
  size_t known = 0;
  size_t unknown = 0;
  size_t not_passkey = 0;
  // Each word takes the first case that fits: numeric pass-key, IDF entry, vocabulary only,
  // compound, then fuzzy expansion. Only pass-keys stay out of the oov_ratio denominator.
  for (const auto& word : a.words) {
    if (text::is_numeric_passkey(word)) {
      idf_sum += kPasskeyWeight;
      ++known;
      a.has_numeric_key = true;
      a.terms.insert(word);
      continue;
    }
    ++not_passkey;
    if (auto it = tables.idf.find(std::string_view(word)); it != tables.idf.end()) {
      idf_sum += it->second;
      ++known;
      a.terms.insert(word);
      continue;
    }
    if (tables.vocabulary.contains(std::string_view(word))) {
      idf_sum += kVocabularyOnlyWeight;
      ++known;
      a.terms.insert(word);
      continue;
    }
    // A compound still counts as unknown even though its parts become terms. For example,
    // "password" adds "pass", "word" and "password".
    ++unknown;
    if (const Compound* c = find_compound(word)) {
      for (auto part : c->parts) {
        if (part.size() >= kMinTermBytes) a.terms.emplace(part);
      }
      a.terms.insert(word);
      continue;
    }
    // The word is kept as a term only when filtering leaves no expansion; otherwise the expansions
    // replace it.
    auto expansions = text::vocabulary_filter(fuzzy_candidates(word, tables.soundex_index), word, tables.vocabulary);
    if (!expansions.empty()) {
      for (auto& e : expansions) a.terms.insert(std::move(e));
      a.expanded = true;
    } else {
      a.terms.insert(word);
    }
  }

  // Precedence: the mean of the rare-word IDFs, else 10 for a numeric key, else 1.0 when no word
  // was known, else the mean weight of the known words. For example, "cat" (IDF 1.0) plus one
  // unknown word gives 1.0.
  const std::vector<float> rare = text::rare_word_idfs(a.terms, tables.idf);
  if (!rare.empty()) {
    float sum = 0.0f;
    for (float v : rare) sum += v;
    a.mean_idf = sum / static_cast<float>(rare.size());
  } else if (a.has_numeric_key) {
    a.mean_idf = kMeanIdfNumericKey;
  } else if (known < 1) {
    a.mean_idf = kMeanIdfUnknownOnly;
  } else {
    a.mean_idf = idf_sum / static_cast<float>(known);
  }

  // The pass-key test is a pure function of the word, so the count taken in the loop is the
  // count of a second test.
  a.oov_ratio = not_passkey == 0 ? 0.0f : static_cast<float>(unknown) / static_cast<float>(not_passkey);

  const bool trigger = std::any_of(a.words.begin(), a.words.end(), [](const std::string& w) {
    return std::find(kLexicalTriggers.begin(), kLexicalTriggers.end(), w) != kLexicalTriggers.end();
  });
  // When the IDF table is empty, no_high stays true, so high IDF can never block the semantic
  // route.
  bool no_high = true;
  if (!tables.idf.empty()) {
    for (const auto& t : a.terms) {
      auto it = tables.idf.find(std::string_view(t));
      if (it != tables.idf.end() && it->second > kHighIdfThreshold) {
        no_high = false;
        break;
      }
    }
  }

  // Short queries without a numeric key go lexical on a trigger, semantic only when the terms have
  // no IDF above 2.5, the mean IDF is at most 1.2 and oov_ratio is below 0.1, and hybrid
  // otherwise. For example, one unknown word among three gives a ratio of 0.33, so the route is
  // FullHybrid.
  if (a.words.size() < kLongQueryWords && !a.has_numeric_key) {
    if (trigger) {
      a.route = CrystallineRoute::PureLexical;
    } else if (no_high && a.mean_idf <= kSemanticMaxMeanIdf && a.oov_ratio < kSemanticMaxOovRatio) {
      a.route = CrystallineRoute::PureSemantic;
    } else {
      a.route = CrystallineRoute::FullHybrid;
    }
  } else {
    a.route = (a.has_numeric_key || trigger) ? CrystallineRoute::PureLexical : CrystallineRoute::FullHybrid;
  }
  return a;
}

// The index's word index serves as the vocabulary through VocabularyView, so the index must
// outlive the analysis call.
CrystallineQueryAnalysis analyze_query(const CrystallineIndex& index, std::string_view query) {
  return analyze_query(query, QueryWordTables{index.text_idf, index.inverted_index, index.text_soundex_index});
}

}  // namespace zir
