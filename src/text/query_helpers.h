// Query-side word helpers shared by the crystalline index and the hybrid engine: Levenshtein
// distance over Unicode characters, fuzzy matching against a Soundex bucket, the vocabulary
// filter of spelling candidates, the rare-word IDF list and the numeric pass-key test.
// They read the tables they are given and change nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zir::text {

// Spelling candidates are kept when their distance is below this.
inline constexpr uint32_t kFuzzyDistanceLimit = 3;
// A term's IDF counts towards the rare mean when it is at least this.
inline constexpr float kRareIdfFloor = 1.5f;

// Edit distance over Unicode scalar values (insertion, deletion, substitution cost 1 each);
// an empty side gives the other side's character count.
uint32_t levenshtein(std::string_view a, std::string_view b);

// Distances from one word to many others, with the word decoded once. distance_below gives the
// exact distance when it is below `limit`, and `limit` otherwise (it stops early once the
// distance cannot fall below the limit).
class EditDistance {
 public:
  explicit EditDistance(std::string_view word);
  uint32_t distance_below(std::string_view other, uint32_t limit) const;

 private:
  std::u32string word_;
  mutable std::u32string other_;
  mutable std::vector<uint32_t> prev_, cur_;
};

// The (word of `words`, distance) pairs whose distance to `word` is below 3, in the iteration
// order of `words` (any range of strings: a Soundex bucket).
template <class Words>
std::vector<std::pair<std::string, uint32_t>> fuzzy_matches(std::string_view word, const Words& words) {
  std::vector<std::pair<std::string, uint32_t>> out;
  EditDistance dist(word);
  for (const auto& w : words) {
    const uint32_t d = dist.distance_below(w, kFuzzyDistanceLimit);
    if (d < kFuzzyDistanceLimit) out.emplace_back(std::string(w), d);
  }
  return out;
}

// The candidates, in order, that differ from `word` and are in `vocabulary` (anything with
// contains(std::string_view)), each copied.
template <class Vocabulary>
std::vector<std::string> vocabulary_filter(const std::vector<std::string>& candidates, std::string_view word,
                                           const Vocabulary& vocabulary) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (c != word && vocabulary.contains(std::string_view(c))) out.push_back(c);
  }
  return out;
}

// For each term in the iteration order of `terms`, its IDF in `idf` when that is at least 1.5;
// terms without an IDF give nothing.
template <class Terms, class IdfMap>
std::vector<float> rare_word_idfs(const Terms& terms, const IdfMap& idf) {
  std::vector<float> out;
  if (idf.empty()) return out;
  for (const auto& t : terms) {
    auto it = idf.find(std::string_view(t));
    if (it != idf.end() && it->second >= kRareIdfFloor) out.push_back(it->second);
  }
  return out;
}

// Whether a query word looks like a numeric code (a pass-key, PIN or serial number) rather than
// a date, amount, range, ordinal or measurement: 5 to 10 ASCII digits and no ASCII letter among
// its letters and digits, after the rejections for separators, brackets, maths signs, lengths,
// ordinal and unit suffixes.
bool is_numeric_passkey(std::string_view word);

}  // namespace zir::text
