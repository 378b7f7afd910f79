// The crystalline index's literal searches: exact phrase, all instances, key-value extraction and
// the context window around a match. Candidates come from the token tree or the word index; the
// test runs on the lower-cased texts as the store keeps them, and offsets found there are
// carried back to the original text, rebuilt for the matching documents only, at character
// boundaries.
#include <algorithm>
#include <array>
#include <limits>

#include "common/thread_pool.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/recall.h"
#include "text/words.h"

namespace zir {

namespace {

// Words that search_kv skips right after a key (compared lower-cased).
constexpr std::array<std::string_view, 25> kKvStopWords = {
    "a",    "is",   "be",   "an",   "of",    "to",    "in",    "on",   "at",
    "by",   "or",   "as",   "are",  "was",   "the",   "for",   "and",  "were",
    "been", "with", "from", "that", "being", "which", "equals"};
// Separator characters and stop words are skipped only while this many steps were taken.
constexpr int kKvMaxStopWordSteps = 2;

bool is_kv_stop_word(std::string_view w) {
  return std::find(kKvStopWords.begin(), kKvStopWords.end(), w) != kKvStopWords.end();
}

bool is_kv_terminator(char c) { return c == '\n' || c == '\r' || c == '(' || c == ';'; }

// Every document that has a text, as numbers in doc_ids order (each once), less those that `keep`
// leaves out. Ids are numbered as they are first met, so doc_ids[i] usually has the number i;
// the hash lookup is only for the others. An id without a number has no text and is left out.
std::vector<uint32_t> all_doc_numbers(const CrystallineIndex& index, const std::optional<Roaring>& keep) {
  std::vector<uint32_t> out;
  std::vector<uint8_t> seen(index.doc_names.size(), 0);
  for (size_t i = 0; i < index.doc_ids.size(); ++i) {
    const std::string& id = index.doc_ids[i];
    std::optional<uint32_t> n;
    if (i < index.doc_names.size() && index.doc_name(static_cast<uint32_t>(i)) == id) n = static_cast<uint32_t>(i);
    else n = index.doc_number(id);
    if (!n || seen[*n]) continue;
    seen[*n] = 1;
    if (!keep || keep->contains(*n)) out.push_back(*n);
  }
  return out;
}

// The documents that can contain a lower-cased query, found through the word index (whose
// words are the runs of word characters of the lower-cased texts): wherever the query occurs
// in a text, a run of the query with a non-word character on both sides is a word of the text,
// a run that opens the query and is followed by a non-word character ends a word, a run that
// closes the query after a non-word character begins a word, and a query that is one run lies
// inside a word. Each condition gives a superset of the documents holding the query, so any of
// them may be left out: whole words cost one lookup each; the others cost a pass over the
// vocabulary and are only taken when the vocabulary is small beside the candidates to test, and
// only when their documents are few enough to pay off. The documents whose current text has no
// words in the index are always kept. Nothing when no condition was taken.
std::optional<Roaring> word_filter(const CrystallineIndex& index, std::string_view q, size_t candidates) {
  struct Run {
    std::string_view word;
    bool whole;   // a non-word character on both sides
    bool ends;    // opens the query, a non-word character after it: ends a word
    bool begins;  // closes the query, a non-word character before it: begins a word
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < q.size();) {
    const size_t gap = text::non_word_span(q, i);
    if (gap > 0) {
      i += gap;
      continue;
    }
    const size_t len = text::word_span(q, i);
    const bool after = i + len < q.size();
    runs.push_back({q.substr(i, len), i > 0 && after, i == 0 && after, i > 0 && !after});
    i += len;
  }
  if (runs.empty()) return std::nullopt;

  auto add_set = [](Roaring& r, const DocIdSet& set) {
    if (!set.empty()) r.addMany(set.size(), &*set.begin());
  };
  std::vector<const DocIdSet*> whole;
  for (const Run& run : runs) {
    if (!run.whole) continue;
    auto it = index.inverted_index.find(run.word);
    if (it == index.inverted_index.end()) return index.docs_without_words;  // no text has the word
    whole.push_back(&it->second);
  }
  std::optional<Roaring> out;
  if (!whole.empty()) {
    std::sort(whole.begin(), whole.end(), [](const DocIdSet* a, const DocIdSet* b) { return a->size() < b->size(); });
    for (const DocIdSet* set : whole) {
      if (out && set->size() > candidates) break;  // would remove too little for its cost
      Roaring r;
      add_set(r, *set);
      if (out) *out &= r;
      else out = std::move(r);
    }
  } else if (index.inverted_index.size() <= 2 * candidates) {
    // Parts of words: one pass over the vocabulary collects the word sets of each run.
    std::vector<std::vector<const DocIdSet*>> sets(runs.size());
    std::vector<size_t> totals(runs.size(), 0);
    for (const auto& [word, docs] : index.inverted_index) {
      const std::string_view w(word);
      for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        const bool match = run.ends     ? w.ends_with(run.word)
                           : run.begins ? w.starts_with(run.word)
                                        : contains_bytes(w, run.word);
        if (match) {
          sets[r].push_back(&docs);
          totals[r] += docs.size();
        }
      }
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      if (totals[r] > candidates / 2) continue;  // would remove too little for its cost
      Roaring u;
      for (const DocIdSet* set : sets[r]) add_set(u, *set);
      if (out) *out &= u;
      else out = std::move(u);
    }
  }
  if (out) *out |= index.docs_without_words;
  return out;
}

// Union of the token tree's document sets for the query's token ids; all documents when the
// union is empty; nothing when the query has no token ids. Candidates are document numbers, in
// set order: ascending numbers for the union, doc_ids order (each id once) for all documents.
// Candidates that cannot hold the query by the word index (word_filter) are left out.
std::vector<uint32_t> token_union_candidates(const CrystallineIndex& index, std::string_view lowered_query) {
  std::vector<uint32_t> out;
  const IntSet<uint32_t> ids = index.query_token_ids_lowered(lowered_query);
  if (ids.empty()) return out;
  std::vector<const Roaring*> sets;
  sets.reserve(ids.size());
  for (uint32_t id : ids)
    if (const Roaring* docs = index.art.find(id)) sets.push_back(docs);
  Roaring all;
  if (sets.size() == 1) all = *sets[0];
  else if (!sets.empty()) all = Roaring::fastunion(sets.size(), sets.data());
  if (!all.isEmpty()) {
    if (const auto keep = word_filter(index, lowered_query, all.cardinality())) all &= *keep;
    out.resize(all.cardinality());
    all.toUint32Array(out.data());
    return out;
  }
  return all_doc_numbers(index, word_filter(index, lowered_query, index.doc_ids.size()));
}

// Tests the lower-cased text of every candidate with `test` (a count; 0 means no hit) and
// returns the (number, count) pairs of the hits in candidate order. Large candidate lists are
// cut into blocks that are tested on the pool; the blocks' hits are joined in block order.
template <class Test>
std::vector<std::pair<uint32_t, uint64_t>> test_candidates(const CrystallineIndex& index,
                                                           const std::vector<uint32_t>& candidates, const Test& test) {
  constexpr size_t kBlock = 8192;
  auto run = [&](size_t lo, size_t hi, std::vector<std::pair<uint32_t, uint64_t>>& hits) {
    for (size_t i = lo; i < hi; ++i) {
      const std::optional<std::string_view> lowered = index.find_lowered(candidates[i]);
      if (!lowered) continue;
      if (const uint64_t n = test(*lowered)) hits.emplace_back(candidates[i], n);
    }
  };
  std::vector<std::pair<uint32_t, uint64_t>> hits;
  if (candidates.size() <= kBlock) {
    run(0, candidates.size(), hits);
    return hits;
  }
  const size_t blocks = (candidates.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> parts(blocks);
  parallel_for(blocks, [&](size_t b) { run(b * kBlock, std::min(candidates.size(), (b + 1) * kBlock), parts[b]); });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  hits.reserve(total);
  for (const auto& p : parts) hits.insert(hits.end(), p.begin(), p.end());
  return hits;
}

// Where a lower-cased needle first occurs in a document's lower-cased text, with the document's
// original rebuilt for carrying that offset back. Nothing when the document has no text or the
// text lacks the needle.
struct Occurrence {
  size_t at;
  StoredText text;
};
std::optional<Occurrence> first_occurrence(const CrystallineIndex& index, uint32_t number, std::string_view needle) {
  const auto pos = index.text_position(number);
  if (!pos) return std::nullopt;
  const size_t at = index.text_store.lowered(*pos).find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return Occurrence{at, index.text_store.stored(*pos)};
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  size_t pos = find_bytes(text, needle, 0);
  while (pos != std::string_view::npos) {
    ++count;
    pos = find_bytes(text, needle, pos + needle.size());
  }
  return count;
}

// Length of the run of alphabetic or numeric characters at the start of s.
size_t alphanumeric_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!text::is_alphanumeric(text::next_code_point(s, j))) break;
    i = j;
  }
  return i;
}

// The value after a key: the rest is the stored text from the end of the key's occurrence on.
std::string_view kv_value(std::string_view rest) {
  int steps = 0;
  for (;;) {
    if (rest.empty()) return {};
    size_t ws = text::white_space_len_at(rest, 0);
    if (ws > 0 || rest[0] == ':' || rest[0] == '=') {
      rest.remove_prefix(ws > 0 ? ws : 1);
      ++steps;
      continue;
    }
    const size_t wlen = alphanumeric_prefix(rest);
    if (wlen > 0 && steps <= kKvMaxStopWordSteps && is_kv_stop_word(text::to_lower(rest.substr(0, wlen)))) {
      rest.remove_prefix(wlen);
      ++steps;
      continue;
    }
    break;
  }
  size_t end = 0;
  while (end < rest.size() && !is_kv_terminator(rest[end])) ++end;
  return text::trim_white_space(rest.substr(0, end));
}

}  // namespace

std::vector<SearchHit> CrystallineIndex::search_exact(std::string_view query) const {
  const std::string q = text::to_lower(query);
  const auto found = test_candidates(*this, token_union_candidates(*this, q),
                                     [&](std::string_view text) -> uint64_t { return contains_bytes(text, q) ? 1 : 0; });
  std::vector<SearchHit> hits;
  hits.reserve(found.size());
  for (const auto& [number, count] : found) hits.push_back(SearchHit{doc_name(number), 1.0f});
  return hits;
}

std::vector<std::pair<std::string, uint64_t>> CrystallineIndex::search_all_instances(std::string_view query) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  const std::string q = text::to_lower(query);
  if (q.empty()) return out;  // an empty needle would occur everywhere; no token id has it anyway
  const auto found = test_candidates(*this, token_union_candidates(*this, q),
                                     [&](std::string_view text) -> uint64_t { return count_occurrences(text, q); });
  out.reserve(found.size());
  for (const auto& [number, count] : found) out.emplace_back(doc_name(number), count);
  return out;
}

std::vector<std::pair<std::string, std::string>> CrystallineIndex::search_kv(std::string_view key, int32_t top_k) const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string k = text::to_lower(key);
  const std::vector<uint32_t> ids = tokenize_lowered(k);
  if (ids.empty()) return out;

  // Intersection of the token sets over document numbers, smallest set first.
  std::vector<const Roaring*> sets;
  sets.reserve(ids.size());
  for (uint32_t id : ids) {
    const Roaring* s = art.find(id);
    if (!s) return out;
    sets.push_back(s);
  }
  std::sort(sets.begin(), sets.end());
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  std::sort(sets.begin(), sets.end(),
            [](const Roaring* a, const Roaring* b) { return a->cardinality() < b->cardinality(); });
  Roaring common = *sets[0];
  for (size_t i = 1; i < sets.size() && !common.isEmpty(); ++i) common &= *sets[i];

  for (uint32_t number : common) {
    const auto found = first_occurrence(*this, number, k);
    if (!found) continue;
    const std::string& stored = found->text.original;
    size_t rest_start = found->text.to_source(found->at + k.size(), /*round_up=*/true);
    rest_start = text::ceil_char_boundary(stored, rest_start);
    const std::string_view value = kv_value(std::string_view(stored).substr(rest_start));
    if (value.empty()) continue;
    out.emplace_back(std::string(value), doc_name(number));
    if (top_k >= 1 && out.size() >= static_cast<size_t>(top_k)) break;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> CrystallineIndex::recall_context(std::string_view key,
                                                                                    uint64_t context_chars) const {
  const std::string k = text::to_lower(key);

  // The documents of the key's words in the order met, else every document.
  std::vector<uint32_t> candidates;
  IntSet<uint32_t> seen;
  text::for_each_word(k, [&](std::string_view w) {
    auto it = inverted_index.find(w);
    if (it == inverted_index.end()) return;
    for (uint32_t n : it->second)
      if (seen.insert(n).second) candidates.push_back(n);
  });
  if (candidates.empty()) candidates = all_doc_numbers(*this, std::nullopt);

  for (uint32_t number : candidates) {
    const auto found = first_occurrence(*this, number, k);
    if (!found) continue;
    const size_t at = found->at;
    const StoredText& text = found->text;
    const std::string& stored = text.original;
    const uint64_t len = stored.size();
    // The occurrence in the stored text, then the window around it, clamped to the text.
    const uint64_t occ_start = text.to_source(at, /*round_up=*/false);
    const uint64_t occ_end = std::max<uint64_t>(occ_start, text.to_source(at + k.size(), /*round_up=*/true));
    uint64_t start = context_chars > occ_start ? 0 : occ_start - context_chars;
    uint64_t end = context_chars > len - std::min(occ_end, len) ? len : occ_end + context_chars;
    // Bounds inside a character move inwards, so the window never exceeds its byte budget.
    start = text::ceil_char_boundary(stored, start);
    end = text::floor_char_boundary(stored, end);
    if (end < start) end = start;
    return std::make_pair(stored.substr(start, end - start), doc_name(number));
  }
  return std::nullopt;
}

}  // namespace zir
