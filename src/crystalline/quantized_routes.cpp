// The quantized search routes, the hybrid candidate score, the FullHybrid re-scoring and the
// proximity boost, over any engine's QuantizedCorpus.
#include "crystalline/quantized_routes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "common/hamming.h"
#include "common/radix_order.h"
#include "common/thread_pool.h"
#include "crystalline/first_positions.h"
#include "crystalline/recall.h"
#include "text/unicode.h"
#include "text/words.h"

namespace zir {

namespace {

constexpr size_t kBlock = 2048;  // documents per task of the parallel loops

// Runs body(lo, hi) over [0, n) in blocks on the pool.
template <class F>
void for_blocks(size_t n, F&& body) {
  const size_t blocks = (n + kBlock - 1) / kBlock;
  parallel_for(blocks, [&](size_t b) { body(b * kBlock, std::min(n, (b + 1) * kBlock)); });
}

float idf_or(const StringMap<float>& idf, std::string_view term, float missing) {
  auto it = idf.find(term);
  return it == idf.end() ? missing : it->second;
}

// Ranks entries by score, highest first, ties in ascending `order`, NaN as the policy says;
// keeps the first k.
void rank(std::vector<RankedEntry>& entries, size_t k, NanOrder nan) {
  if (nan == NanOrder::Fault) {
    for (const auto& e : entries)
      if (std::isnan(e.score)) throw std::domain_error("quantized search: a score is not a number");
  }
  // Without a NaN, "equal to all" ranks as the total order does: only then is the whole list
  // sorted stably.
  if (nan == NanOrder::EqualToAll &&
      std::any_of(entries.begin(), entries.end(), [](const RankedEntry& e) { return std::isnan(e.score); })) {
    // A NaN is neither above nor below any score, so the stable sort leaves it among its
    // neighbours (the comparison is not a strict weak order, but a merge sort stays in bounds).
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RankedEntry& a, const RankedEntry& b) { return a.score > b.score; });
    if (entries.size() > k) entries.resize(k);
    return;
  }
  rank_and_cut(entries, k);
}

std::vector<SearchHit> hits_of(const QuantizedCorpus& c, const std::vector<RankedEntry>& entries) {
  std::vector<SearchHit> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({c.reported_ids[e.ref], e.score});
  return out;
}

// The query terms in set order with their overlap weight (64-bit, 1.0 when missing).
struct OverlapTerm {
  std::string_view term;
  double weight;
};
std::vector<OverlapTerm> overlap_terms(const StringSet& terms, const StringMap<float>& idf) {
  std::vector<OverlapTerm> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back({t, static_cast<double>(idf_or(idf, t, kLexicalMissingIdf))});
  return out;
}

// Per word set, the bits of the query terms it holds (bit i: the i-th term in set order), read
// from the postings instead of looking every term up in every word set. Not available without
// postings or with more than 64 terms: the word sets are then looked up.
struct TermMasks {
  bool available = false;
  std::vector<uint64_t> bits;
  // Whether word set d holds any term (only when available).
  bool holds_any(size_t d) const { return bits[d] != 0; }
};
template <class Terms>
TermMasks term_masks(const QuantizedCorpus& c, const Terms& terms) {
  TermMasks m;
  if (c.postings == nullptr || terms.size() > 64) return m;
  m.available = true;
  m.bits.assign(c.doc_word_sets.size(), 0);
  size_t i = 0;
  for (const auto& t : terms) {
    auto it = c.postings->find(std::string_view(t));
    if (it != c.postings->end()) {
      for (uint32_t k : it->second)
        if (k < m.bits.size()) m.bits[k] |= uint64_t{1} << i;
    }
    ++i;
  }
  return m;
}

// The smallest distance of document d as the candidate score takes it: over its passages when it
// has several, else of its one code (none without passages).
double candidate_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d, const QuantizedPolicy& p) {
  if (d < c.passage_counts.size() && c.passage_counts[d] >= 2) return passage_maxsim_distance(c, q, d, p).distance;
  if (c.view16_enabled) return holographic_distance(c, q, d, p).distance;
  return code_distance(c, q, d, p).distance;
}

HybridCandidate score_candidate(const QuantizedCorpus& c, const QueryCode& q, const std::vector<OverlapTerm>& terms,
                                uint64_t d, const QuantizedPolicy& p, const TermMasks* masks = nullptr) {
  const HybridCandidate no_overlap{d, kNoDistance,
                                   (1.0 - kNoOverlapPenalty * static_cast<double>(c.semantic_weight)) * q.maxd};
  if (d >= c.doc_word_sets.size() || terms.empty()) return no_overlap;
  const bool by_mask = masks != nullptr && masks->available;
  if (by_mask && !masks->holds_any(d)) return no_overlap;
  const StringSet& words = c.doc_word_sets[d];
  double total = 0.0, matched = 0.0;
  bool any = false;
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto& t = terms[i];
    total += t.weight;
    const bool held = by_mask ? ((masks->bits[d] >> i) & 1) != 0 : words.find(t.term) != words.end();
    if (held) {
      matched += t.weight;
      any = true;
    }
  }
  if (!any) return no_overlap;
  const double lex = total > 0.0 ? matched / total : 0.0;
  const double distance = candidate_distance(c, q, d, p);
  const double score = (1.0 - (lex * static_cast<double>(c.lexical_weight) +
                               code_similarity(distance, q.maxd) * static_cast<double>(c.semantic_weight))) *
                       q.maxd;
  return {d, distance, score};
}

// ---- re-scoring pieces --------------------------------------------------------------------------

struct RescoreTerm {
  std::string_view term;
  float idf;   // 0.5 when missing
  bool rare;   // IDF above 2.5 (a missing IDF is 0)
};

// A run of 4 or 3 query words whose query-side conditions hold (no empty cleaned word, mean IDF
// at least 2.2, phrase of 10 bytes or more).
struct PhraseWindow {
  std::vector<std::string> cleaned;
  std::string phrase;
  float factor;
  uint64_t term_bits = 0;         // mask bits of the cleaned words that are query terms
  std::vector<size_t> unmasked;   // the cleaned words that are not: looked up in the word set
  TrigramSketch sketch;           // of the phrase
};

std::vector<PhraseWindow> phrase_windows(std::string_view query_text, const StringMap<float>& idf) {
  std::vector<PhraseWindow> out;
  const auto raw = text::split_white_space(query_text);
  if (raw.size() < 3) return out;
  for (size_t size : {size_t{4}, size_t{3}}) {
    if (size > raw.size()) continue;
    for (size_t i = 0; i + size <= raw.size(); ++i) {
      PhraseWindow w{{}, {}, size == 4 ? kPhraseFactor4 : kPhraseFactor3};
      float sum = 0.0f;
      bool empty_word = false;
      std::string joined;
      for (size_t j = i; j < i + size; ++j) {
        w.cleaned.push_back(text::to_lower(text::trim_non_alphanumeric(raw[j])));
        empty_word |= w.cleaned.back().empty();  // an empty word is in no word set
        sum += idf_or(idf, w.cleaned.back(), kRescoreMissingIdf);
        if (j > i) joined.push_back(' ');
        joined.append(raw[j]);
      }
      if (empty_word || sum / static_cast<float>(size) < kPhraseMeanIdfFloor) continue;
      w.phrase = std::string(text::trim_white_space(text::to_lower(joined)));
      if (w.phrase.size() < kPhraseMinBytes) continue;
      w.sketch = TrigramSketch::of(w.phrase);
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Document texts are made of lower-cased words, and lower-casing them again changes nothing, so
// the phrase is looked for in the text as stored.
// Marks each window's cleaned words that are query terms (bit i: the i-th term in set order),
// so that term masks answer their membership.
template <class Terms>
void mark_window_terms(std::vector<PhraseWindow>& windows, const Terms& terms) {
  for (auto& w : windows) {
    for (size_t j = 0; j < w.cleaned.size(); ++j) {
      size_t i = 0;
      bool found = false;
      for (const auto& t : terms) {
        if (i < 64 && std::string_view(t) == w.cleaned[j]) {
          w.term_bits |= uint64_t{1} << i;
          found = true;
          break;
        }
        ++i;
      }
      if (!found) w.unmasked.push_back(j);
    }
  }
}

// `mask`: the document's term bits when term masks are available (else every word is looked up).
// `sketch`: the text's trigram sketch, when known.
float phrase_factor(const std::vector<PhraseWindow>& windows, const StringSet& words, std::string_view text,
                    const uint64_t* mask, const TrigramSketch* sketch) {
  if (words.empty()) return 1.0f;
  for (const auto& w : windows) {
    bool all = true;
    if (mask != nullptr) {
      all = (*mask & w.term_bits) == w.term_bits;
      for (size_t j = 0; all && j < w.unmasked.size(); ++j)
        all = words.find(std::string_view(w.cleaned[w.unmasked[j]])) != words.end();
    } else {
      for (const auto& cw : w.cleaned) {
        if (words.find(std::string_view(cw)) == words.end()) {
          all = false;
          break;
        }
      }
    }
    if (all && (sketch == nullptr || sketch->may_contain(w.sketch)) && contains_bytes(text, w.phrase))
      return w.factor;
  }
  return 1.0f;
}

// The query words, as written, that can earn the capital-word factor: longer than 2 bytes and
// starting with an upper-case letter; with their lower-cased forms.
struct CapitalWord {
  std::string_view word;
  std::string lowered;
  TrigramSketch sketch;  // of word
};
std::vector<CapitalWord> capital_words(std::string_view query_text) {
  std::vector<CapitalWord> out;
  for (std::string_view w : text::split_white_space(query_text)) {
    if (w.size() <= 2) continue;
    size_t i = 0;
    const char32_t first = text::next_code_point(w, i);
    const bool upper = (first >= U'A' && first <= U'Z') || (first >= 0x80 && text::is_uppercase(first));
    if (upper) out.push_back({w, text::to_lower(w), TrigramSketch::of(w)});
  }
  return out;
}

// Proximity terms: each lower-cased term mapped to its place in the term list (a later term with
// the same lower-cased form takes the place), with every place's weight.
struct ProximityTerms {
  std::vector<std::pair<std::string, size_t>> keys;  // lower-cased form -> place
  std::vector<float> weights;                        // per place
  size_t count = 0;                                  // number of query terms
};
ProximityTerms proximity_terms(const std::vector<std::string>& terms, const StringMap<float>& idf) {
  ProximityTerms pt;
  pt.count = terms.size();
  for (size_t k = 0; k < terms.size(); ++k) {
    pt.weights.push_back(idf_or(idf, terms[k], kRescoreMissingIdf));
    std::string key = text::to_lower(terms[k]);
    auto it = std::find_if(pt.keys.begin(), pt.keys.end(), [&](const auto& e) { return e.first == key; });
    if (it != pt.keys.end()) {
      it->second = k;
    } else {
      pt.keys.emplace_back(std::move(key), k);
    }
  }
  return pt;
}

// `lowered_text`: the text is made of lower-cased words (as the engines' document texts are),
// and lower-casing is idempotent, so its pieces are compared as they stand, and a text holding
// fewer than 2 of the terms as substrings cannot be lifted: the walk is skipped.
float proximity_of(std::string_view text, const ProximityTerms& pt, bool lowered_text) {
  if (pt.count < 2) return 1.0f;
  if (lowered_text) {
    size_t candidates = 0;
    for (const auto& key : pt.keys) candidates += !key.first.empty() && contains_bytes(text, key.first);
    if (candidates < 2) return 1.0f;
  }

  std::vector<std::vector<uint32_t>> positions(pt.count);
  uint32_t piece_no = 0;
  std::string lowered;
  text::for_each_white_space_piece(text, [&](std::string_view piece) {
    const std::string_view trimmed = text::trim_non_alphanumeric(piece);
    if (!trimmed.empty()) {
      std::string_view form = trimmed;
      if (!lowered_text) {
        lowered = text::to_lower(trimmed);
        form = lowered;
      }
      for (const auto& key : pt.keys) {
        if (key.first == form) {
          positions[key.second].push_back(piece_no);
          break;
        }
      }
    }
    ++piece_no;
  });
  std::vector<size_t> present;
  float weight = 0.0f;
  for (size_t k = 0; k < pt.count; ++k) {
    if (!positions[k].empty()) {
      present.push_back(k);
      weight += pt.weights[k];
    }
  }
  // A sum that is not positive (IDF values may be negative: the usual BM25 form is, for words in
  // more than half the documents) gives no boost; its power 1.5 is not a number.
  if (present.size() < 2 || weight <= 0.0f) return 1.0f;
  // Shortest window holding one position of every present term: advance the pointer at the
  // smallest position (the first such term in list order) until its list is used up.
  std::vector<size_t> at(present.size(), 0);
  uint64_t span = UINT64_MAX;
  for (;;) {
    size_t min_i = 0;
    uint32_t lo = positions[present[0]][at[0]], hi = lo;
    for (size_t i = 1; i < present.size(); ++i) {
      const uint32_t pos = positions[present[i]][at[i]];
      if (pos < lo) {
        lo = pos;
        min_i = i;
      }
      hi = std::max(hi, pos);
    }
    span = std::min<uint64_t>(span, uint64_t{hi} - lo + 1);
    if (++at[min_i] >= positions[present[min_i]].size()) break;
  }
  const float n = static_cast<float>(std::max<uint64_t>(span, 1));
  return 1.0f + kProximityWeight * std::pow(weight, 1.5f) / (std::log(n) + 1.0f);
}

std::string word_set_text(const StringSet& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// The text the proximity boost reads for the document at position j (nullptr: none). `scratch`
// holds a text rebuilt from the word set.
const std::string* proximity_text(const QuantizedCorpus& c, size_t j, const QuantizedPolicy& p, std::string& scratch) {
  if (j < c.doc_texts.size()) return &c.doc_texts[j];
  if (p.proximity_text_from_word_set && j < c.doc_word_sets.size()) {
    scratch = word_set_text(c.doc_word_sets[j]);
    return &scratch;
  }
  return nullptr;
}

// For each document number in `docs`, the first position in `ids` of that document's id. Only
// the asked ids are kept in a map; the scan of `ids` up to the largest asked number runs on the
// pool, each block lowering the slots of the ids it finds.
std::vector<size_t> first_positions_of(const std::vector<std::string>& ids, std::span<const uint64_t> docs) {
  std::unordered_map<std::string_view, size_t> slot_of;
  std::vector<size_t> slot_per_doc(docs.size());
  std::vector<size_t> init;
  size_t end = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto [it, fresh] = slot_of.try_emplace(std::string_view(ids[docs[i]]), init.size());
    if (fresh) init.push_back(docs[i]);
    init[it->second] = std::min<size_t>(init[it->second], docs[i]);
    slot_per_doc[i] = it->second;
    end = std::max<size_t>(end, docs[i]);
  }
  std::vector<std::atomic<size_t>> first(init.size());
  for (size_t s = 0; s < init.size(); ++s) first[s].store(init[s], std::memory_order_relaxed);
  for_blocks(end, [&](size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      auto it = slot_of.find(std::string_view(ids[j]));
      if (it == slot_of.end()) continue;
      std::atomic<size_t>& f = first[it->second];
      size_t cur = f.load(std::memory_order_relaxed);
      while (j < cur && !f.compare_exchange_weak(cur, j, std::memory_order_relaxed)) {
      }
    }
  });
  std::vector<size_t> out(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) out[i] = first[slot_per_doc[i]].load(std::memory_order_relaxed);
  return out;
}

}  // namespace

// ---- routes ---------------------------------------------------------------------------------------

std::vector<SearchHit> lexical_route(const QuantizedCorpus& c, const StringSet& terms, uint64_t top_k,
                                     const QuantizedPolicy& p, size_t* matched) {
  if (matched != nullptr) *matched = 0;
  std::vector<std::pair<std::string_view, float>> weights;
  float total = 0.0f;
  for (const auto& t : terms) {
    weights.emplace_back(t, idf_or(c.idf, t, kLexicalMissingIdf));
    total += weights.back().second;
  }
  const size_t n = c.reported_ids.size();
  if (n == 0 || terms.empty()) return {};
  if (total < 1.0f) total = 1.0f;
  size_t scored = std::min(n, c.doc_word_sets.size());
  if (p.missing_entry_faults && scored < n) missing_entry("word set", scored);
  std::vector<float> sums(scored, 0.0f);
  const TermMasks masks = term_masks(c, terms);
  for_blocks(scored, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      float s = 0.0f;
      if (masks.available) {
        // The postings match the word sets: a document with a bit holds that term, so its set
        // is not empty, and the set itself need not be read.
        const uint64_t bits = masks.bits[k];
        if (bits == 0) continue;
        for (size_t i = 0; i < weights.size(); ++i)
          if (((bits >> i) & 1) != 0) s += weights[i].second;
      } else {
        const StringSet& words = c.doc_word_sets[k];
        if (words.empty()) continue;
        for (size_t i = 0; i < weights.size(); ++i)
          if (words.find(weights[i].first) != words.end()) s += weights[i].second;
      }
      sums[k] = s;
    }
  });
  std::vector<RankedEntry> entries;
  entries.reserve(static_cast<size_t>(std::count_if(sums.begin(), sums.end(), [](float s) { return s > 0.0f; })));
  for (size_t k = 0; k < scored; ++k) {
    if (sums[k] > 0.0f)
      entries.push_back({sums[k] / total, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(k)});
  }
  if (matched != nullptr) *matched = entries.size();
  rank(entries, top_k, p.lexical_nan);
  return hits_of(c, entries);
}

namespace {

// Whether the 16-view codes of every document are whole total-distance keys: each code is 16
// contiguous views at its document's stride, the query has 16 views, and no view similarity is
// floored (maxd covers a view's bits). The view average is then a falling function of the
// total Hamming distance over the 16 views, up to rounding, so documents can be chosen by that
// total in one batched kernel pass and only the chosen ones scored by the view rule.
bool view16_by_total(const QuantizedCorpus& c, const QueryCode& q) {
  const uint64_t size = kQuantizedViews * c.code_bytes;
  return c.view16_enabled && size > 0 && c.code_stride == size && q.code.size() == size &&
         q.maxd >= 8.0 * static_cast<double>(c.code_bytes);
}

// The semantic distances of documents [lo, hi) into out[0, hi - lo); with `by_total`, the total
// 16-view Hamming distance stands in for the view average (see view16_by_total).
void block_distances(const QuantizedCorpus& c, const QueryCode& q, const QuantizedPolicy& p, bool by_passage,
                     bool by_total, size_t lo, size_t hi, CodeDistance* out) {
  const uint64_t stride = c.code_stride;
  if (by_passage) {
    for (size_t d = lo; d < hi; ++d) out[d - lo] = passage_maxsim_distance(c, q, d, p);
  } else if (c.view16_enabled && !by_total) {
    for (size_t d = lo; d < hi; ++d) out[d - lo] = holographic_distance(c, q, d, p);
  } else if (stride > 0 && stride == q.code.size()) {
    // The documents in code order (the corpus's leading ones, learnt per batch) have their whole
    // codes end to end at their document numbers: one batched kernel call over those inside the
    // store. The others' codes are found one by one through their passage offsets. A 16-view code
    // outside the store faults under the hybrid policy, as the view rule would.
    const size_t ordered = std::clamp<size_t>(c.documents_in_code_order, lo, hi);
    const size_t stored = std::clamp<size_t>(c.codes.size() / stride, lo, ordered);
    if (by_total && stored < ordered && p.view_outside_store_faults) view16_outside_store();
    uint32_t dist[kBlock];
    if (stored > lo) hamming_distances(q.code.data(), c.codes.data() + lo * stride, stride, stride, stored - lo, dist);
    // Past the store: no distance; a 16-view code there has no view inside the store either, so
    // its view average (maxd) also sorts after every stored code.
    for (size_t d = lo; d < ordered; ++d)
      out[d - lo] = {d, d < stored ? static_cast<double>(dist[d - lo]) : kNoDistance};
    for (size_t d = ordered; d < hi; ++d) {
      out[d - lo] = code_distance(c, q, d, p);
      if (by_total && p.view_outside_store_faults && out[d - lo].distance == kNoDistance &&
          document_passages(c, d, p).count != 0)
        view16_outside_store();
    }
  } else {
    for (size_t d = lo; d < hi; ++d) out[d - lo] = code_distance(c, q, d, p);
  }
}

// Whether some document has several passages; the documents in code order have one each, so only
// the counts after them are looked at.
bool any_multi_passage(const QuantizedCorpus& c) {
  const size_t ordered = std::min<size_t>(c.documents_in_code_order, c.passage_counts.size());
  return std::any_of(c.passage_counts.begin() + static_cast<ptrdiff_t>(ordered), c.passage_counts.end(),
                     [](uint64_t k) { return k >= 2; });
}

// Distance order; equal distances by document number, so results do not depend on scheduling.
bool closer(const CodeDistance& a, const CodeDistance& b) {
  return a.distance != b.distance ? a.distance < b.distance : a.doc < b.doc;
}

// Selections up to this size keep a heap per block of documents instead of every distance.
constexpr size_t kHeapSelectLimit = kBlock / 4;

}  // namespace

std::vector<CodeDistance> semantic_distances(const QuantizedCorpus& c, const QueryCode& q, const QuantizedPolicy& p) {
  const size_t n = c.reported_ids.size();
  std::vector<CodeDistance> out(n);
  const bool by_passage = any_multi_passage(c);
  for_blocks(n, [&](size_t lo, size_t hi) { block_distances(c, q, p, by_passage, false, lo, hi, out.data() + lo); });
  return out;
}

std::vector<SearchHit> semantic_route(const QuantizedCorpus& c, const QueryCode& q, uint64_t top_k,
                                      const QuantizedPolicy& p) {
  const size_t n = c.reported_ids.size();
  // At most 5,000 hits are kept, sorted by distance, then by score (which falls as distances
  // grow, so the stable sort by score keeps the distance order); the first top_k of them are the
  // top_k smallest distances, and only their result strings are built.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(top_k, std::min(n, kSemanticHitCap)));
  if (k == 0) return {};
  std::vector<CodeDistance> best;
  const bool by_passage = any_multi_passage(c);
  const bool by_total = !by_passage && view16_by_total(c, q);
  if (k <= kHeapSelectLimit || by_total) {
    // Each block keeps its k closest in a max-heap; the blocks' survivors are sorted together.
    const size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<CodeDistance> survivors(blocks * k);
    std::vector<size_t> kept(blocks, 0);
    for_blocks(n, [&](size_t lo, size_t hi) {
      CodeDistance dist[kBlock];
      block_distances(c, q, p, by_passage, by_total, lo, hi, dist);
      CodeDistance* heap = survivors.data() + (lo / kBlock) * k;
      size_t size = 0;
      for (size_t i = 0; i < hi - lo; ++i) {
        if (size < k) {
          heap[size++] = dist[i];
          std::push_heap(heap, heap + size, closer);
        } else if (closer(dist[i], heap[0])) {
          std::pop_heap(heap, heap + size, closer);
          heap[size - 1] = dist[i];
          std::push_heap(heap, heap + size, closer);
        }
      }
      kept[lo / kBlock] = size;
    });
    for (size_t b = 0; b < blocks; ++b)
      best.insert(best.end(), survivors.begin() + static_cast<ptrdiff_t>(b * k),
                  survivors.begin() + static_cast<ptrdiff_t>(b * k + kept[b]));
  } else {
    best = semantic_distances(c, q, p);
  }
  if (best.size() > k)
    std::nth_element(best.begin(), best.begin() + static_cast<ptrdiff_t>(k), best.end(), closer);
  best.resize(std::min(best.size(), k));
  if (by_total) {
    for (CodeDistance& cd : best) cd = holographic_distance(c, q, cd.doc, p);  // the view rule
  }
  std::sort(best.begin(), best.end(), closer);
  std::vector<SearchHit> out;
  out.reserve(best.size());
  for (const CodeDistance& cd : best)
    out.push_back({c.reported_ids[cd.doc], static_cast<float>(code_similarity(cd.distance, q.maxd))});
  return out;
}

HybridCandidate hybrid_score(const QuantizedCorpus& c, const QueryCode& q, const StringSet& terms, uint64_t d,
                             const QuantizedPolicy& p) {
  return score_candidate(c, q, overlap_terms(terms, c.idf), d, p);
}

std::vector<SearchHit> full_hybrid_route(const QuantizedCorpus& c, const QueryCode& q, const StringSet& terms,
                                         std::string_view lowered_query, std::string_view query_text,
                                         uint64_t top_k, const QuantizedPolicy& p) {
  const size_t n = c.reported_ids.size();
  if (n == 0) return {};
  const std::vector<OverlapTerm> weights = overlap_terms(terms, c.idf);
  const TermMasks masks = term_masks(c, terms);
  std::vector<HybridCandidate> cands(n);
  for_blocks(n, [&](size_t lo, size_t hi) {
    for (size_t d = lo; d < hi; ++d) cands[d] = score_candidate(c, q, weights, d, p, &masks);
  });
  // Ascending score; a NaN score (only from NaN weights or IDFs) after every number; equal
  // scores by document number: candidate d sits at position d, so a stable radix sort of the
  // scores' keys gives that order.
  const std::vector<uint32_t> order = radix_order<uint64_t>(n, [&](size_t d) { return ascending_key(cands[d].score); });
  std::vector<CodeDistance> ordered(n);
  for (size_t i = 0; i < n; ++i) ordered[i] = {cands[order[i]].doc, cands[order[i]].distance};
  return full_hybrid_rescore(c, ordered, terms, lowered_query, query_text, q.maxd, top_k, p);
}

std::vector<SearchHit> full_hybrid_rescore(const QuantizedCorpus& c, const std::vector<CodeDistance>& ordered,
                                           const StringSet& terms, std::string_view lowered_query,
                                           std::string_view query_text, double maxd, uint64_t top_k,
                                           const QuantizedPolicy& p) {
  if (ordered.empty()) return {};
  // Query-level values.
  std::vector<RescoreTerm> rterms;
  float idf_sum = 0.0f;
  for (const auto& t : terms) {
    auto it = c.idf.find(std::string_view(t));
    const float v = it == c.idf.end() ? kRescoreMissingIdf : it->second;
    rterms.push_back({t, v, it != c.idf.end() && it->second > kRareTermIdf});
    idf_sum += v;
  }
  const float mean_query_idf = idf_sum / static_cast<float>(std::max<size_t>(rterms.size(), 1));
  const bool diffuse = rterms.size() >= kDiffuseMinTerms && mean_query_idf < kDiffuseMeanIdf;
  const float bonus = diffuse ? kDiffuseCoverageBonus : 0.0f;
  // Word counts summed per block on the pool (an integer sum: the order does not matter).
  std::vector<uint64_t> block_words((ordered.size() + kBlock - 1) / kBlock, 0);
  for_blocks(ordered.size(), [&](size_t lo, size_t hi) {
    uint64_t sum = 0;
    for (size_t i = lo; i < hi; ++i) {
      const uint64_t d = ordered[i].doc;
      sum += d < c.doc_word_sets.size() ? c.doc_word_sets[d].size() : 0;
    }
    block_words[lo / kBlock] = sum;
  });
  uint64_t total_words = 0;
  for (uint64_t s : block_words) total_words += s;
  const float avg_len =
      std::max(static_cast<float>(total_words) / static_cast<float>(ordered.size()), kAverageLengthFloor);
  std::vector<PhraseWindow> windows = phrase_windows(query_text, c.idf);
  const TermMasks masks = term_masks(c, terms);
  mark_window_terms(windows, terms);
  const std::vector<CapitalWord> capitals = diffuse ? capital_words(query_text) : std::vector<CapitalWord>{};
  // A text whose trigram sketch lacks a bit of the query's cannot hold the query.
  const std::vector<TrigramSketch>* sketches =
      c.text_sketches != nullptr && c.text_sketches->size() == c.doc_texts.size() ? c.text_sketches : nullptr;
  const TrigramSketch query_sketch = TrigramSketch::of(lowered_query);

  // Every candidate, in parallel; slots keep the candidate order.
  struct Slot {
    float score = 0.0f;
    bool kept = false;
  };
  std::vector<Slot> slots(ordered.size());
  for_blocks(ordered.size(), [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const uint64_t d = ordered[i].doc;
      if (d >= c.doc_word_sets.size()) {
        if (p.missing_entry_faults) missing_entry("word set", d);
        continue;
      }
      if (d >= c.reported_ids.size()) missing_entry("id", d);  // the hit needs an id under any policy
      std::string_view text;
      if (d < c.doc_texts.size()) {
        text = c.doc_texts[d];
      } else if (p.missing_entry_faults) {
        missing_entry("text", d);
      }
      slots[i].kept = true;
      const TrigramSketch* sketch = sketches != nullptr && d < sketches->size() ? &(*sketches)[d] : nullptr;
      if ((sketch == nullptr || sketch->may_contain(query_sketch)) && contains_bytes(text, lowered_query)) {
        slots[i].score = kExactSubstringScore;
        continue;
      }
      const StringSet& words = c.doc_word_sets[d];
      const StringMap<uint32_t>* counts = nullptr;
      float w = 1.0f, s = 0.0f;
      float matched_sum = 0.0f, rare = 0.0f, common = 0.0f;
      size_t matched = 0;
      for (size_t ti = 0; ti < rterms.size(); ++ti) {
        const RescoreTerm& t = rterms[ti];
        const bool held = masks.available ? ((masks.bits[d] >> ti) & 1) != 0 : words.find(t.term) != words.end();
        if (!held) continue;
        if (matched == 0) {
          if (d < c.doc_word_counts.size()) {
            counts = &c.doc_word_counts[d];
          } else if (p.missing_entry_faults) {
            missing_entry("word count", d);
          }
        }
        ++matched;
        matched_sum += t.idf;
        uint32_t count = 1;
        if (counts != nullptr) {
          auto it = counts->find(t.term);
          if (it != counts->end()) count = it->second;
        }
        const float v = std::log(static_cast<float>(count) + 1.0f) * t.idf;
        (t.rare ? rare : common) += v;
      }
      if (matched > 0) {
        const float matched_mean = matched_sum / static_cast<float>(matched);
        const float share = std::min(1.0f, std::max(0.0f, 1.0f - matched_mean / std::max(mean_query_idf, kMeanQueryIdfFloor)));
        w = std::min(share + bonus, 1.0f);
        s = std::min((kCommonWeight * common + kRareWeight * rare) / kSurpriseDivisor, kSurpriseCap);
      }
      const float len_norm =
          std::max(kLengthSlope * static_cast<float>(words.size()) / avg_len + kLengthOffset, kLengthFloor);
      const float phrase = phrase_factor(windows, words, text, masks.available ? &masks.bits[d] : nullptr, sketch);
      const float e = static_cast<float>(code_similarity(ordered[i].distance, maxd));
      float score = (1.0f - w) * ((s * s + 1.0f) * s / len_norm * phrase) + w * e;
      for (const auto& cw : capitals) {
        if (((sketch == nullptr || sketch->may_contain(cw.sketch)) && contains_bytes(text, cw.word)) ||
            words.find(std::string_view(cw.lowered)) != words.end()) {
          score *= kCapitalWordFactor;
          break;
        }
      }
      slots[i].score = score;
    }
  });
  std::vector<RankedEntry> entries;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (slots[i].kept)
      entries.push_back({slots[i].score, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(ordered[i].doc)});
  }
  rank(entries, static_cast<size_t>(std::min<uint64_t>(c.candidate_limit, SIZE_MAX)), p.rescore_nan);

  // Proximity boost of the kept hits, then the final order.
  std::vector<std::string> term_list(terms.begin(), terms.end());
  if (term_list.size() >= 2 && !entries.empty()) {
    const ProximityTerms pt = proximity_terms(term_list, c.idf);
    // The first place of each boosted hit's id: the hits of the first chunks are looked up in one
    // scan of the ids; when more chunks are boosted, a map of every id answers.
    constexpr size_t kLookedUpChunks = 4;
    std::optional<FirstPositions> every_id;
    std::vector<uint64_t> chunk_docs;
    std::vector<size_t> chunk_first;
    // With term weights that are finite and not negative, no factor exceeds
    // 1 + 0.25 x (sum of all weights)^1.5 (the span is at least 1). The hits come highest first,
    // so once a hit's score times that bound cannot pass the top_k-th boosted score so far,
    // neither it nor any later hit can reach the result (an equal score stays behind the
    // earlier hit): they are left unboosted. Hits are boosted in chunks on the pool.
    float all_weights = 0.0f;
    bool boundable = true;
    for (float w : pt.weights) {
      boundable &= std::isfinite(w) && w >= 0.0f;
      all_weights += w;
    }
    const float max_factor = 1.0f + kProximityWeight * std::pow(all_weights, 1.5f) / (std::log(1.0f) + 1.0f);
    boundable &= std::isfinite(max_factor);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(top_k, entries.size()));
    std::vector<float> best;  // min-heap of the k highest boosted scores so far
    constexpr size_t kChunk = 256;
    for (size_t lo = 0; lo < entries.size(); lo += kChunk) {
      const float s = entries[lo].score;
      if (boundable && k > 0 && best.size() == k && !std::isnan(s)) {
        const float bound = s >= 0.0f ? s * max_factor : s;
        if (bound <= best.front()) break;
      }
      const size_t hi = std::min(entries.size(), lo + kChunk);
      if (!every_id && lo / kChunk >= kLookedUpChunks) every_id.emplace(c.reported_ids);
      if (lo == 0) {
        const size_t first_hits = std::min(entries.size(), kLookedUpChunks * kChunk);
        for (size_t i = 0; i < first_hits; ++i) chunk_docs.push_back(entries[i].ref);
        chunk_first = first_positions_of(c.reported_ids, chunk_docs);
      }
      parallel_for(hi - lo, [&](size_t i) {
        std::string scratch;
        RankedEntry& e = entries[lo + i];
        const size_t at = every_id ? every_id->of(c.reported_ids[e.ref]) : chunk_first[lo + i];
        const std::string* text = proximity_text(c, at, p, scratch);
        if (text != nullptr) e.score *= proximity_of(*text, pt, true);
      });
      for (size_t i = lo; i < hi && k > 0; ++i) {
        const float b = entries[i].score;
        if (std::isnan(b)) {
          boundable = false;
          continue;
        }
        if (best.size() < k) {
          best.push_back(b);
          std::push_heap(best.begin(), best.end(), std::greater<>());
        } else if (b > best.front()) {
          std::pop_heap(best.begin(), best.end(), std::greater<>());
          best.back() = b;
          std::push_heap(best.begin(), best.end(), std::greater<>());
        }
      }
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) entries[i].order = static_cast<uint32_t>(i);
  rank(entries, static_cast<size_t>(std::min<uint64_t>(top_k, SIZE_MAX)), p.rescore_nan);
  return hits_of(c, entries);
}

float proximity_factor(std::string_view text, const std::vector<std::string>& terms, const StringMap<float>& idf) {
  return proximity_of(text, proximity_terms(terms, idf), false);
}

void proximity_boost(const QuantizedCorpus& c, std::vector<SearchHit>& hits, const std::vector<std::string>& terms,
                     const QuantizedPolicy& p) {
  if (terms.size() < 2 || hits.empty()) return;
  const ProximityTerms pt = proximity_terms(terms, c.idf);
  const FirstPositions first(c.reported_ids);
  parallel_for(hits.size(), [&](size_t i) {
    std::string scratch;
    const std::string* text = proximity_text(c, first.of(hits[i].doc_id), p, scratch);
    if (text != nullptr) hits[i].score *= proximity_of(*text, pt, true);
  });
}

}  // namespace zir
