// Recall scoring: route choice, the three routes, the phrase factor and the ranking.
//
// The main route accumulates the matched-term statistics term by term over posting lists
// (document numbers with the term's count) instead of looking every term up in every
// candidate's word map: each (term, candidate) pair is visited once either way, and the sums
// per candidate are taken in the same term order, so the scores are the same.
#include "crystalline/recall.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/radix_order.h"
#include "crystalline/query_analysis.h"
#include "text/unicode.h"
#include "text/words.h"

namespace zir {

// ---- shared pieces ---------------------------------------------------------------------------

float dot_prefix(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float doc_semantic_score(const RecallDoc& doc, std::span<const float> query) {
  if (doc.passages != nullptr) {
    float best = 0.0f;
    for (const auto& passage : *doc.passages) best = std::max(best, clamp_positive(dot_prefix(query, passage)));
    return best;
  }
  if (doc.embedding != nullptr) return clamp_positive(dot_prefix(query, *doc.embedding));
  return 0.0f;
}

// Substring search for short needles in short texts: 16 candidate positions at a time are
// tested on the needle's first and last byte (SSE2, part of every x86-64), and only the
// positions where both match are compared in full. For the few-hundred-byte texts of recall
// this is several times faster than a general-purpose search, whose set-up dominates there.
size_t find_bytes(std::string_view text, std::string_view needle, size_t from) {
  const size_t n = needle.size();
  if (from > text.size()) return std::string_view::npos;
  if (n == 0) return from;
  if (n > text.size() - from) return std::string_view::npos;
  const char* t = text.data();
  const char* nd = needle.data();
  if (n == 1) {
    const void* hit = std::memchr(t + from, nd[0], text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - t) : std::string_view::npos;
  }
  const size_t last_start = text.size() - n;  // last position a match can start at
  size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[n - 1]);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + n - 1));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(t + i + bit + 1, nd + 1, n - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (t[i] == nd[0] && t[i + n - 1] == nd[n - 1] && std::memcmp(t + i + 1, nd + 1, n - 2) == 0) return i;
  }
  return std::string_view::npos;
}

bool contains_bytes(std::string_view text, std::string_view needle) {
  return find_bytes(text, needle, 0) != std::string_view::npos;
}

namespace {
// Lists at least this long that are ranked whole are sorted by radix.
constexpr size_t kRadixRankFrom = 1024;
}  // namespace

void rank_and_cut(std::vector<RankedEntry>& entries, size_t k) {
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  auto better = [&](const RankedEntry& a, const RankedEntry& b) {
    const float ka = key(a.score);
    const float kb = key(b.score);
    if (ka != kb) return ka > kb;
    const bool na = std::isnan(a.score);
    const bool nb = std::isnan(b.score);
    if (na != nb) return nb;  // a real -inf ranks before a NaN
    return a.order < b.order;
  };
  if (k >= entries.size()) {
    // Entries listed by ascending order (as the searches that rank every candidate make them):
    // the order is the stable order of the score's rank alone, found by a radix sort.
    const bool listed_in_order =
        entries.size() >= kRadixRankFrom && entries.size() < UINT32_MAX &&
        std::adjacent_find(entries.begin(), entries.end(), [](const RankedEntry& a, const RankedEntry& b) {
          return a.order >= b.order;
        }) == entries.end();
    if (!listed_in_order) {
      std::sort(entries.begin(), entries.end(), better);
      return;
    }
    // Highest score first, NaN after every number (-inf included).
    const std::vector<uint32_t> order = radix_order<uint32_t>(entries.size(), [&](size_t i) {
      const float s = entries[i].score;
      return std::isnan(s) ? UINT32_MAX : ~ascending_key(s);
    });
    std::vector<RankedEntry> ranked(entries.size());
    for (size_t i = 0; i < order.size(); ++i) ranked[i] = entries[order[i]];
    entries.swap(ranked);
    return;
  }
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end(), better);
  entries.resize(k);
}

std::vector<SearchHit> semantic_doc_score(const CrystallineIndex& index, const std::vector<std::string>& doc_ids,
                                          std::span<const float> query) {
  std::vector<SearchHit> out;
  for (const std::string& id : doc_ids) {
    auto it = index.embeddings.find(id);
    if (it == index.embeddings.end()) continue;
    out.push_back({id, clamp_positive(dot_prefix(query, it->second))});
  }
  return out;
}

namespace {

// ln(count + 1) in 32-bit floats; small counts, nearly all of them, come from a table of the
// same values.
float log_count_plus_one(uint32_t count) {
  static constexpr uint32_t kTable = 256;
  static const std::array<float, kTable> table = [] {
    std::array<float, kTable> t{};
    for (uint32_t i = 0; i < kTable; ++i) t[i] = std::log(static_cast<float>(i) + 1.0f);
    return t;
  }();
  return count < kTable ? table[count] : std::log(static_cast<float>(count) + 1.0f);
}

float idf_or(const StringMap<float>& idf, std::string_view term, float missing) {
  auto it = idf.find(term);
  return it == idf.end() ? missing : it->second;
}

// Scratch of the candidate set of the current query on this thread: per document number its
// stamp (equal to `current` while it is a candidate), its statistics, and a bitmap of the
// candidates from which the sorted candidate list is read. Stamps make the arrays reusable
// without clearing them.
struct Scratch {
  std::vector<uint32_t> stamp;
  std::vector<RecallCandidate> acc;
  std::vector<uint64_t> bitmap;  // all zero between queries
  uint32_t current = 0;

  uint32_t begin() {
    if (++current == 0) {  // wrapped: forget every old stamp
      std::fill(stamp.begin(), stamp.end(), 0);
      current = 1;
    }
    return current;
  }
  void grow(size_t docs) {
    if (stamp.size() < docs) {
      stamp.resize(docs, 0);
      acc.resize(docs);
      bitmap.resize((docs + 63) / 64, 0);
    }
  }
  // Makes a document a candidate (once) with empty statistics.
  RecallCandidate& add(uint32_t doc) {
    if (stamp[doc] != current) {
      stamp[doc] = current;
      acc[doc] = RecallCandidate{};
      bitmap[doc >> 6] |= uint64_t{1} << (doc & 63);
    }
    return acc[doc];
  }
};

Scratch& scratch() {
  static thread_local Scratch s;
  return s;
}

std::vector<SearchHit> hits_from(const std::vector<RankedEntry>& ranked, const std::vector<RecallDoc>& docs) {
  std::vector<SearchHit> out;
  out.reserve(ranked.size());
  for (const auto& e : ranked) out.push_back({*docs[e.ref].id, e.score});
  return out;
}

// ---- phrase factor ---------------------------------------------------------------------------

struct PhraseWindow {
  std::vector<std::string> cleaned;  // the run's words, trimmed of non-alphanumerics, lower-cased
  Needle phrase;                     // the run as written, lower-cased, trimmed
  float factor;
};

constexpr size_t kPhraseMinWords = 3;

// The runs of 4, then 3, consecutive query words that can give a phrase factor: those whose
// conditions depend on the query alone (mean IDF, phrase length, no empty word) hold, in order.
// A run equal to an earlier one (same words, same phrase, same factor) is dropped: wherever the
// later one would give its factor, the earlier one already did.
std::vector<PhraseWindow> phrase_windows(std::string_view query, const StringMap<float>& idf, IdfCache& cache) {
  std::vector<PhraseWindow> out;
  const auto raw = text::split_white_space(query);
  if (raw.size() < kPhraseMinWords) return out;
  StringSet seen;
  for (size_t size : {size_t{4}, size_t{3}}) {
    if (size > raw.size()) continue;
    const float factor = size == 4 ? kPhraseFactor4 : kPhraseFactor3;
    for (size_t i = 0; i + size <= raw.size(); ++i) {
      std::vector<std::string> cleaned;
      float sum = 0.0f;
      bool empty_word = false;
      std::string joined;
      for (size_t j = i; j < i + size; ++j) {
        cleaned.push_back(text::to_lower(text::trim_non_alphanumeric(raw[j])));
        empty_word |= cleaned.back().empty();  // an empty word is in no word set
        cache.cover(cleaned.back());
        sum += idf_or(idf, cleaned.back(), kMainDefaultIdf);
        if (j > i) joined.push_back(' ');
        joined.append(raw[j]);
      }
      if (empty_word || sum / static_cast<float>(size) < kPhraseMeanIdfFloor) continue;
      std::string phrase(text::trim_white_space(text::to_lower(joined)));
      if (phrase.size() < kPhraseMinBytes) continue;
      std::string key = std::to_string(size) + '\0' + phrase;
      for (const auto& c : cleaned) key.append(1, '\0').append(c);
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back(PhraseWindow{std::move(cleaned), Needle(std::move(phrase)), factor});
    }
  }
  return out;
}

// A candidate whose current text has every cleaned word of a window (the precondition of its
// phrase factor), as (document number, window position).
struct PhraseMatch {
  uint32_t doc;
  uint32_t window;
};

// Every (candidate, window) pair whose precondition holds, sorted by document number and, per
// document, in window order. Each window walks the shortest posting list among its words and
// tests the other words in that document's word counts, so the work is bounded by the postings
// of the query words (each word lies in at most seven windows), never by candidates x windows.
std::vector<PhraseMatch> phrase_matches(const std::vector<PhraseWindow>& windows, IdfCache& cache,
                                        const CandidateSet& cands) {
  std::vector<PhraseMatch> out;
  std::vector<uint32_t> numbers;
  for (size_t w = 0; w < windows.size(); ++w) {
    const std::vector<RecallPosting>* shortest = nullptr;
    numbers.clear();
    bool absent = false;
    for (const auto& c : windows[w].cleaned) {
      const auto n = cache.word_number(c);
      const std::vector<RecallPosting>* postings = n ? cache.postings(c) : nullptr;
      if (postings == nullptr) {
        absent = true;  // a word no document has
        break;
      }
      numbers.push_back(*n);
      if (shortest == nullptr || postings->size() < shortest->size()) shortest = postings;
    }
    if (absent) continue;
    for (const RecallPosting& p : *shortest) {
      if (p.count == 0 || cands.find(p.doc) == nullptr) continue;  // count 0: not in its current text
      const WordCounts* counts = cache.docs()[p.doc].counts;
      if (counts == nullptr) continue;
      bool all = true;
      for (const uint32_t n : numbers) all = all && counts->contains(n);
      if (all) out.push_back({p.doc, static_cast<uint32_t>(w)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PhraseMatch& a, const PhraseMatch& b) { return a.doc < b.doc; });
  return out;
}

// ---- routes ----------------------------------------------------------------------------------

std::vector<SearchHit> lexical_route(IdfCache& cache, const CrystallineQueryAnalysis& a, size_t k) {
  float total = 0.0f;
  for (const auto& t : a.terms) total += idf_or(cache.text_idf(), t, kLexicalDefaultIdf);
  total = std::max(total, 1.0f);

  const CandidateSet cands(cache, a.terms);
  std::vector<RankedEntry> entries;
  for (uint32_t doc : cache.doc_order()) {
    const RecallCandidate* c = cands.find(doc);
    if (c != nullptr && c->matched_lexical_idf > 0.0f) {
      entries.push_back({c->matched_lexical_idf / total, static_cast<uint32_t>(entries.size()), doc});
    }
  }
  rank_and_cut(entries, k);
  return hits_from(entries, cache.docs());
}

std::vector<SearchHit> semantic_route(const CrystallineIndex& index, std::span<const float> query, size_t k) {
  std::vector<SearchHit> all = semantic_doc_score(index, index.doc_ids, query);
  std::vector<RankedEntry> entries;
  entries.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    entries.push_back({all[i].score, static_cast<uint32_t>(i), static_cast<uint32_t>(i)});
  }
  rank_and_cut(entries, k);
  std::vector<SearchHit> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(std::move(all[e.ref]));
  return out;
}

// The best k entries seen so far, as a min-heap on (score, then later creation order).
class TopK {
 public:
  explicit TopK(size_t k, size_t hint) : k_(k) { heap_.reserve(std::min(k, hint)); }
  bool full() const { return k_ > 0 && heap_.size() >= k_; }
  float threshold() const { return heap_.front().score; }  // only when full()
  void push(const RankedEntry& e) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), worse_first);
    } else if (better(e, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), worse_first);
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end(), worse_first);
    }
  }
  std::vector<RankedEntry> take() { return std::move(heap_); }

 private:
  static bool better(const RankedEntry& a, const RankedEntry& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  }
  static bool worse_first(const RankedEntry& a, const RankedEntry& b) { return better(a, b); }
  size_t k_;
  std::vector<RankedEntry> heap_;
};

// The windows whose precondition a candidate meets (a run of phrase_matches).
using MatchRun = std::span<const PhraseMatch>;

// The largest phrase factor the candidate could get.
float phrase_bound(const std::vector<PhraseWindow>& windows, MatchRun run) {
  float best = 1.0f;
  for (const PhraseMatch& m : run) best = std::max(best, windows[m.window].factor);
  return best;
}

// The factor of the first of its windows whose phrase the candidate's text contains.
float phrase_factor(const std::vector<PhraseWindow>& windows, MatchRun run, const IdfCache& cache, uint32_t d) {
  for (const PhraseMatch& m : run) {
    if (doc_contains(cache, d, windows[m.window].phrase)) return windows[m.window].factor;
  }
  return 1.0f;
}

// The main route. Candidates are visited in document order and kept in a top-k heap; once the
// heap is full, a candidate whose best possible score (the exact-substring 1.0 when its sketch
// allows the query, and the IDF-Surprise blend with the largest phrase factor its words allow)
// does not beat the k-th score is passed over without its text being read. Scores are the same
// as without the shortcut; only which of several equal scores at the cut are kept may differ,
// which the route leaves open.
std::vector<SearchHit> main_route(IdfCache& cache, const CrystallineQueryAnalysis& a, std::string_view query,
                                  const std::string& lower_query, size_t k,
                                  std::optional<std::span<const float>> query_embedding,
                                  std::optional<float> semantic_weight) {
  const StringMap<float>& idf = cache.text_idf();
  float query_idf_sum = 0.0f;
  for (const auto& t : a.terms) query_idf_sum += idf_or(idf, t, kMainDefaultIdf);
  const float mean_query_idf =
      std::max(query_idf_sum / static_cast<float>(std::max<size_t>(a.terms.size(), 1)), kMeanQueryIdfFloor);

  const CandidateSet cands(cache, a.terms);
  const std::vector<PhraseWindow> windows = phrase_windows(query, idf, cache);
  const std::vector<PhraseMatch> matches = phrase_matches(windows, cache, cands);
  const std::vector<RecallDocHot>& hot = cache.hot();
  const std::vector<TrigramSketch>& sketches = cache.sketches();
  const Needle whole(lower_query);

  uint64_t length_sum = 0;
  for (uint32_t d : cands.docs()) length_sum += hot[d].distinct_words;
  const float avg_length =
      std::max(static_cast<float>(length_sum) / static_cast<float>(std::max<size_t>(cands.docs().size(), 1)),
               kAverageLengthFloor);

  TopK top(k, cands.docs().size());
  uint32_t order = 0;
  size_t next_match = 0;  // matches are sorted by document, like the candidates
  for (uint32_t d : cands.docs()) {
    while (next_match < matches.size() && matches[next_match].doc < d) ++next_match;
    size_t run_end = next_match;
    while (run_end < matches.size() && matches[run_end].doc == d) ++run_end;
    const MatchRun run(matches.data() + next_match, run_end - next_match);
    if (!hot[d].has_text || !hot[d].has_counts) continue;
    const RecallCandidate& c = cands.get(d);
    float w;
    if (semantic_weight) {
      w = std::clamp(*semantic_weight, 0.0f, 1.0f);
    } else {
      const float matched_mean = c.matched_idf / static_cast<float>(std::max<uint32_t>(c.matched, 1));
      w = std::min(1.0f, std::max(0.0f, 1.0f - matched_mean / mean_query_idf));
    }
    const float surprise =
        std::min((kCommonWeight * c.common + kRareWeight * c.rare) / kSurpriseDivisor, kSurpriseCap);
    const float norm =
        std::max(kLengthSlope * static_cast<float>(hot[d].distinct_words) / avg_length + kLengthOffset, kLengthFloor);
    const float e = query_embedding ? doc_semantic_score(cache.docs()[d], *query_embedding) : 0.0f;
    const uint32_t this_order = order++;
    if (top.full()) {
      const float theta = top.threshold();
      const float bound =
          (1.0f - w) * ((surprise * surprise + 1.0f) * surprise / norm * phrase_bound(windows, run)) + w * e;
      if (bound <= theta && (kExactSubstringScore <= theta || !sketches[d].may_contain(whole.sketch))) continue;
    }
    if (doc_contains(cache, d, whole)) {
      top.push({kExactSubstringScore, this_order, d});
      continue;
    }
    // The phrase factor scales only the lexical part, which a weight of 1 zeroes.
    const float p = w == 1.0f ? 1.0f : phrase_factor(windows, run, cache, d);
    const float score = (1.0f - w) * ((surprise * surprise + 1.0f) * surprise / norm * p) + w * e;
    if (score > 0.0f) top.push({score, this_order, d});
  }
  std::vector<RankedEntry> entries = top.take();
  rank_and_cut(entries, k);
  return hits_from(entries, cache.docs());
}

}  // namespace

CandidateSet::CandidateSet(IdfCache& cache, const StringSet& terms) {
  const StringMap<float>& idf = cache.text_idf();
  struct TermInfo {
    const std::vector<RecallPosting>* postings;
    float idf;          // 0.5 when missing
    float lexical_idf;  // 1.0 when missing
    bool rare;          // IDF above 2.5 (a missing IDF counts as 0)
  };
  std::vector<TermInfo> infos;
  infos.reserve(terms.size());
  for (const auto& t : terms) {
    auto it = idf.find(std::string_view(t));
    const bool known = it != idf.end();
    infos.push_back({cache.postings(t), known ? it->second : kMainDefaultIdf,
                     known ? it->second : kLexicalDefaultIdf, known && it->second > kRareTermIdf});
  }
  // Posting lists can number documents as they are built, so the scratch is sized after.
  Scratch& s = scratch();
  s.grow(cache.docs().size());
  stamp_ = s.begin();
  acc_ = s.acc.data();
  stamps_ = s.stamp.data();
  size_ = s.stamp.size();
  bool any = false;
  for (const TermInfo& t : infos) {
    if (t.postings == nullptr) continue;
    for (const RecallPosting& p : *t.postings) {
      RecallCandidate& c = s.add(p.doc);
      any = true;
      if (p.count == 0) continue;  // a word of an earlier text only: a candidate, not a match
      ++c.matched;
      c.matched_idf += t.idf;
      c.matched_lexical_idf += t.lexical_idf;
      (t.rare ? c.rare : c.common) += log_count_plus_one(p.count) * t.idf;
    }
  }
  if (!any) {
    for (uint32_t doc : cache.doc_order()) s.add(doc);
  }
  // Read the candidates in document-number order, clearing the bitmap for the next query.
  for (size_t w = 0; w < s.bitmap.size(); ++w) {
    uint64_t bits = s.bitmap[w];
    if (bits == 0) continue;
    s.bitmap[w] = 0;
    while (bits != 0) {
      docs_.push_back(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
      bits &= bits - 1;
    }
  }
}

CrystallineQueryAnalysis analyze_with_cache(IdfCache& cache, std::string_view query) {
  // The analysis reads the IDF of each query word and of each term; the terms themselves depend
  // only on the query words' entries (and the vocabulary and Soundex tables). So: cover the
  // query words, analyse, cover the terms, and analyse again only when a term gained an entry.
  cache.begin_query();
  text::for_each_query_word(query, [&](std::string&& w) { cache.cover(w); });
  CrystallineQueryAnalysis a = analyze_query(query, cache.word_tables());
  bool added = false;
  for (const auto& t : a.terms) added |= cache.cover(t);
  if (added) a = analyze_query(query, cache.word_tables());
  return a;
}

std::vector<SearchHit> recall(const CrystallineIndex& index, IdfCache& cache, std::string_view query, size_t k,
                              std::optional<std::span<const float>> query_embedding,
                              std::optional<float> semantic_weight) {
  if (index.doc_ids.empty()) return {};
  cache.sync(index);
  const CrystallineQueryAnalysis a = analyze_with_cache(cache, query);
  if (a.route == CrystallineRoute::PureLexical) return lexical_route(cache, a, k);
  if (a.route == CrystallineRoute::PureSemantic && query_embedding) return semantic_route(index, *query_embedding, k);
  return main_route(cache, a, query, text::to_lower(query), k, query_embedding, semantic_weight);
}

}  // namespace zir
