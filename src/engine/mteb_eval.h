// Retrieval evaluation of needle and pass-key benchmarks: the keyword iterators, the stop words,
// the (correct, extended, total) counts and the evaluation loop with its extended relevance rule
// (the top document and an expected document share enough of the query's keywords). The loop is
// written once over a view of the corpus and a search callback; the two back ends plug in their
// own search and per-document tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/search_hit.h"
#include "common/seeded_hash.h"

namespace zir {

// The 29 evaluation stop words, compared by exact bytes.
inline constexpr std::array<std::string_view, 29> kEvalStopWords = {
    "what", "when", "where", "which", "who", "why", "how", "the", "they", "them",
    "their", "known", "that", "this", "with", "from", "have", "been", "were", "being",
    "for", "was", "and", "are", "is", "his", "her", "she", "he"};

bool is_eval_stop_word(std::string_view word);

// The pieces of a text between characters that are neither alphabetic nor numeric, kept when
// they are at least 4 bytes long and not stop words; in order, repeats kept.
std::vector<std::string> eval_keywords(std::string_view text);
// As eval_keywords, but a piece is kept from 2 bytes on, or when it is exactly one ASCII digit.
std::vector<std::string> needle_keywords(std::string_view text);

// A word set's words joined by single blanks, in the set's order.
std::string join_word_set(const StringSet& words);

// How many entries of `keywords` (repeats counted) occur in `text` as substrings.
size_t count_keywords_in(std::string_view text, std::span<const std::string> keywords);

struct EvalCounts {
  uint64_t correct = 0;   // queries counted as hits, extended ones included
  uint64_t extended = 0;  // the queries among them that the extended rule counted
  uint64_t total = 0;     // query texts evaluated
  bool operator==(const EvalCounts&) const = default;
};

// What the extended rule reads of a back end: documents numbered by their position in doc_ids,
// with per-document texts (doc_texts, possibly empty) and word sets.
struct EvalCorpus {
  std::span<const std::string> doc_ids;
  std::span<const std::string> doc_texts;
  std::span<const StringSet> doc_word_sets;
};

// The hits of query i (its embedding, text and top_k are the caller's business).
using EvalSearch = std::function<std::vector<SearchHit>(size_t query)>;

// One evaluation run: one query per query text; a missing expected list counts as empty. It
// stops before the next query once the interruption check fired: the counts then cover only
// the queries before it, and the calling layer reports the interruption instead.
EvalCounts evaluate_queries(const EvalCorpus& corpus, const std::vector<std::string>& query_texts,
                            const std::vector<std::vector<std::string>>& expected_ids, const EvalSearch& search);

}  // namespace zir
