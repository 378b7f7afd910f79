// The crystalline index's literal searches: exact phrase, all instances, key-value extraction and
// the context window around a match. Candidates come from the token tree or the word index; the
// test runs on the lower-cased texts kept beside the stored ones, and offsets found there are
// carried back to the stored text at character boundaries.
#include <algorithm>
#include <array>
#include <limits>

#include "crystalline/crystalline_index.h"
#include "text/words.h"

namespace zir {

namespace {

using ViewSet = std::unordered_set<std::string_view, SeededStringHash, std::equal_to<>>;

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

// Candidates as views into the index: the fallback list of all documents, without repeats.
void add_all_doc_ids(const std::vector<std::string>& doc_ids, std::vector<std::string_view>& out) {
  ViewSet seen;
  for (const std::string& id : doc_ids)
    if (seen.insert(id).second) out.push_back(id);
}

// Union of the token tree's document sets for the query's token ids; all documents when the
// union is empty; nothing when the query has no token ids.
std::vector<std::string_view> token_union_candidates(const CrystallineIndex& index, std::string_view lowered_query) {
  std::vector<std::string_view> out;
  const IntSet<uint32_t> ids = index.query_token_ids_lowered(lowered_query);
  if (ids.empty()) return out;
  // The union is taken over document numbers; ids are named only for the candidates.
  std::vector<const Roaring*> sets;
  sets.reserve(ids.size());
  for (uint32_t id : ids)
    if (const Roaring* docs = index.art.find(id)) sets.push_back(docs);
  if (sets.size() == 1) {
    out.reserve(sets[0]->cardinality());
    for (uint32_t d : *sets[0]) out.push_back(index.doc_name(d));
  } else if (!sets.empty()) {
    const Roaring all = Roaring::fastunion(sets.size(), sets.data());
    out.reserve(all.cardinality());
    for (uint32_t d : all) out.push_back(index.doc_name(d));
  }
  if (out.empty()) add_all_doc_ids(index.doc_ids, out);
  return out;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  size_t pos = text.find(needle);
  while (pos != std::string_view::npos) {
    ++count;
    pos = text.find(needle, pos + needle.size());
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
  std::vector<SearchHit> hits;
  const std::string q = text::to_lower(query);
  for (std::string_view doc : token_union_candidates(*this, q)) {
    const text::LoweredText* lowered = find_lowered(doc);
    if (lowered && lowered->text.find(q) != std::string::npos) hits.push_back(SearchHit{std::string(doc), 1.0f});
  }
  return hits;
}

std::vector<std::pair<std::string, uint64_t>> CrystallineIndex::search_all_instances(std::string_view query) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  const std::string q = text::to_lower(query);
  if (q.empty()) return out;  // an empty needle would occur everywhere; no token id has it anyway
  for (std::string_view doc : token_union_candidates(*this, q)) {
    const text::LoweredText* lowered = find_lowered(doc);
    if (!lowered) continue;
    const size_t n = count_occurrences(lowered->text, q);
    if (n > 0) out.emplace_back(std::string(doc), n);
  }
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
    const std::string& doc = doc_name(number);
    const auto pos = text_position(doc);
    if (!pos || *pos >= text_store_lower.size()) continue;
    const text::LoweredText& lowered = text_store_lower[*pos];
    const std::string& stored = text_store[*pos];
    const size_t at = lowered.text.find(k);
    if (at == std::string::npos) continue;
    size_t rest_start = lowered.to_source(at + k.size(), /*round_up=*/true);
    rest_start = text::ceil_char_boundary(stored, rest_start);
    const std::string_view value = kv_value(std::string_view(stored).substr(rest_start));
    if (value.empty()) continue;
    out.emplace_back(std::string(value), doc);
    if (top_k >= 1 && out.size() >= static_cast<size_t>(top_k)) break;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> CrystallineIndex::recall_context(std::string_view key,
                                                                                    uint64_t context_chars) const {
  const std::string k = text::to_lower(key);

  std::vector<std::string_view> candidates;
  ViewSet seen;
  text::for_each_word(k, [&](std::string_view w) {
    auto it = inverted_index.find(w);
    if (it == inverted_index.end()) return;
    for (uint32_t n : it->second) {
      const std::string& d = doc_name(n);
      if (seen.insert(d).second) candidates.push_back(d);
    }
  });
  if (candidates.empty()) add_all_doc_ids(doc_ids, candidates);

  for (std::string_view doc : candidates) {
    const auto pos = text_position(doc);
    if (!pos || *pos >= text_store_lower.size()) continue;
    const text::LoweredText& lowered = text_store_lower[*pos];
    const size_t at = lowered.text.find(k);
    if (at == std::string::npos) continue;

    const std::string& stored = text_store[*pos];
    const uint64_t len = stored.size();
    // The occurrence in the stored text, then the window around it, clamped to the text.
    const uint64_t occ_start = lowered.to_source(at, /*round_up=*/false);
    const uint64_t occ_end = std::max<uint64_t>(occ_start, lowered.to_source(at + k.size(), /*round_up=*/true));
    uint64_t start = context_chars > occ_start ? 0 : occ_start - context_chars;
    uint64_t end = context_chars > len - std::min(occ_end, len) ? len : occ_end + context_chars;
    // Bounds inside a character move inwards, so the window never exceeds its byte budget.
    start = text::ceil_char_boundary(stored, start);
    end = text::floor_char_boundary(stored, end);
    if (end < start) end = start;
    return std::make_pair(stored.substr(start, end - start), std::string(doc));
  }
  return std::nullopt;
}

}  // namespace zir
