// Keyword iterators and the evaluation loop with the extended relevance rule.
#include "engine/mteb_eval.h"

#include <algorithm>
#include <optional>

#include "common/interrupt.h"
#include "text/unicode.h"

namespace zir {

namespace {

// Calls f(piece) for every piece between characters that are neither alphabetic nor numeric
// (empty pieces included, as a split would give them; callers drop those by length).
template <class F>
void for_each_alnum_piece(std::string_view s, F&& f) {
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = text::next_code_point(s, i);
    if (!text::is_alphanumeric(c)) {
      f(s.substr(start, at - start));
      start = i;
    }
  }
  f(s.substr(start));
}

bool is_single_ascii_digit(std::string_view piece) { return piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9'; }

// The text the extended rule compares keywords against: the document's text lower-cased, or its
// word set joined by single blanks.
std::optional<std::string> joined_words(const EvalCorpus& corpus, size_t d) {
  if (d >= corpus.doc_word_sets.size()) return std::nullopt;
  return join_word_set(corpus.doc_word_sets[d]);
}

// Whether the top document (id `top`) and the expected document (id `expected`) both hold at
// least half of the query's keywords (floor), as the extended rule asks.
bool extended_match(const EvalCorpus& corpus, const StringMap<size_t>& first_number, std::span<const std::string> keywords,
                    const std::string& top, const std::string& expected) {
  if (keywords.empty()) return false;
  const auto t = first_number.find(top);
  const auto x = first_number.find(expected);
  if (t == first_number.end() || x == first_number.end()) return false;
  const size_t td = t->second;
  const size_t xd = x->second;
  std::optional<std::string> top_text;
  std::optional<std::string> expected_text;
  if (!corpus.doc_texts.empty() && td < corpus.doc_texts.size() && xd < corpus.doc_texts.size()) {
    top_text = text::to_lower(corpus.doc_texts[td]);
    expected_text = text::to_lower(corpus.doc_texts[xd]);
  } else {
    top_text = joined_words(corpus, td);
    expected_text = joined_words(corpus, xd);
    if (!top_text || !expected_text) return false;
  }
  const size_t need = keywords.size() / 2;
  return count_keywords_in(*top_text, keywords) >= need && count_keywords_in(*expected_text, keywords) >= need;
}

}  // namespace

bool is_eval_stop_word(std::string_view word) {
  return std::find(kEvalStopWords.begin(), kEvalStopWords.end(), word) != kEvalStopWords.end();
}

std::vector<std::string> eval_keywords(std::string_view text) {
  std::vector<std::string> out;
  for_each_alnum_piece(text, [&](std::string_view piece) {
    if (piece.size() >= 4 && !is_eval_stop_word(piece)) out.emplace_back(piece);
  });
  return out;
}

std::vector<std::string> needle_keywords(std::string_view text) {
  std::vector<std::string> out;
  for_each_alnum_piece(text, [&](std::string_view piece) {
    if ((piece.size() >= 2 || is_single_ascii_digit(piece)) && !is_eval_stop_word(piece)) out.emplace_back(piece);
  });
  return out;
}

std::string join_word_set(const StringSet& words) {
  std::string out;
  bool first = true;
  for (const std::string& w : words) {
    if (!first) out += ' ';
    out += w;
    first = false;
  }
  return out;
}

size_t count_keywords_in(std::string_view text, std::span<const std::string> keywords) {
  size_t n = 0;
  for (const std::string& k : keywords) {
    if (text.find(k) != std::string_view::npos) ++n;
  }
  return n;
}

EvalCounts evaluate_queries(const EvalCorpus& corpus, const std::vector<std::string>& query_texts,
                            const std::vector<std::vector<std::string>>& expected_ids, const EvalSearch& search) {
  // The first (lowest) number of every id, built once per run.
  StringMap<size_t> first_number;
  first_number.reserve(corpus.doc_ids.size());
  for (size_t d = 0; d < corpus.doc_ids.size(); ++d) first_number.emplace(corpus.doc_ids[d], d);

  static const std::vector<std::string> kNoExpected;
  EvalCounts counts;
  counts.total = query_texts.size();
  for (size_t i = 0; i < query_texts.size(); ++i) {
    if (interruption_requested()) break;
    const std::vector<SearchHit> hits = search(i);
    if (hits.empty()) continue;
    const std::string& top = hits.front().doc_id;
    const std::vector<std::string>& expected = i < expected_ids.size() ? expected_ids[i] : kNoExpected;
    if (std::find(expected.begin(), expected.end(), top) != expected.end()) {
      ++counts.correct;
      continue;
    }
    if (expected.empty()) continue;
    const std::vector<std::string> keywords = eval_keywords(text::to_lower(query_texts[i]));
    for (const std::string& x : expected) {
      if (extended_match(corpus, first_number, keywords, top, x)) {
        ++counts.correct;
        ++counts.extended;
        break;
      }
    }
  }
  return counts;
}

}  // namespace zir
