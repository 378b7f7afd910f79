// Recall scoring: route choice, the three routes, the phrase factor and the ranking.
//
// The main route accumulates the matched-term statistics term by term over posting lists
// (document numbers with the term's count) instead of looking every term up in every
// candidate's word map: each (term, candidate) pair is visited once either way, and the sums
// per candidate are taken in the same term order, so the scores are the same.
#include "crystalline/recall.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

bool contains_bytes(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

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
    std::sort(entries.begin(), entries.end(), better);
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

float idf_or(const StringMap<float>& idf, std::string_view term, float missing) {
  auto it = idf.find(term);
  return it == idf.end() ? missing : it->second;
}

// Scratch of the candidate set of the current query on this thread: which documents are
// candidates and where their statistics are. Stamps make the arrays reusable without clearing.
struct Scratch {
  std::vector<uint32_t> stamp;
  std::vector<uint32_t> slot;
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
      slot.resize(docs, 0);
    }
  }
  bool seen(uint32_t doc) const { return stamp[doc] == current; }
  void mark(uint32_t doc, uint32_t s) {
    stamp[doc] = current;
    slot[doc] = s;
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
  std::string phrase;                // the run as written, lower-cased, trimmed
  float factor;
};

constexpr size_t kPhraseMinWords = 3;

// A word trimmed of every character that is not alphabetic or numeric at both ends.
std::string_view trim_non_alphanumeric(std::string_view w) {
  size_t i = 0;
  size_t first = std::string_view::npos;
  size_t last_end = 0;
  while (i < w.size()) {
    const size_t start = i;
    const char32_t c = text::next_code_point(w, i);
    if (text::is_alphanumeric(c)) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    }
  }
  if (first == std::string_view::npos) return {};
  return w.substr(first, last_end - first);
}

// The runs of 4, then 3, consecutive query words that can give a phrase factor: those whose
// conditions depend on the query alone (mean IDF, phrase length) hold. Runs keep their order.
std::vector<PhraseWindow> phrase_windows(std::string_view query, const StringMap<float>& idf) {
  std::vector<PhraseWindow> out;
  const auto raw = text::split_white_space(query);
  if (raw.size() < kPhraseMinWords) return out;
  for (size_t size : {size_t{4}, size_t{3}}) {
    if (size > raw.size()) continue;
    const float factor = size == 4 ? kPhraseFactor4 : kPhraseFactor3;
    for (size_t i = 0; i + size <= raw.size(); ++i) {
      PhraseWindow w;
      w.factor = factor;
      float sum = 0.0f;
      std::string joined;
      for (size_t j = i; j < i + size; ++j) {
        w.cleaned.push_back(text::to_lower(trim_non_alphanumeric(raw[j])));
        sum += idf_or(idf, w.cleaned.back(), kMainDefaultIdf);
        if (j > i) joined.push_back(' ');
        joined.append(raw[j]);
      }
      if (sum / static_cast<float>(size) < kPhraseMeanIdfFloor) continue;
      w.phrase = std::string(text::trim_white_space(text::to_lower(joined)));
      if (w.phrase.size() < kPhraseMinBytes) continue;
      out.push_back(std::move(w));
    }
  }
  return out;
}

float phrase_factor(const std::vector<PhraseWindow>& windows, const RecallDoc& doc) {
  for (const auto& w : windows) {
    bool all = true;
    for (const auto& c : w.cleaned) {
      if (c.empty() || doc.counts->find(std::string_view(c)) == doc.counts->end()) {
        all = false;
        break;
      }
    }
    if (all && contains_bytes(*doc.lower_text, w.phrase)) return w.factor;
  }
  return 1.0f;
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
  const std::vector<RecallDoc>& docs = cache.docs();

  uint64_t length_sum = 0;
  for (const RecallCandidate& c : cands.list()) length_sum += docs[c.doc].distinct_words;
  const float avg_length =
      std::max(static_cast<float>(length_sum) / static_cast<float>(std::max<size_t>(cands.list().size(), 1)),
               kAverageLengthFloor);

  const std::vector<PhraseWindow> windows = phrase_windows(query, idf);

  std::vector<RankedEntry> entries;
  for (const RecallCandidate& c : cands.list()) {
    const RecallDoc& doc = docs[c.doc];
    if (doc.lower_text == nullptr || doc.counts == nullptr) continue;
    const auto order = static_cast<uint32_t>(entries.size());
    if (contains_bytes(*doc.lower_text, lower_query)) {
      entries.push_back({kExactSubstringScore, order, c.doc});
      continue;
    }
    float w;
    if (semantic_weight) {
      w = std::clamp(*semantic_weight, 0.0f, 1.0f);
    } else {
      const float matched_mean = c.matched_idf / static_cast<float>(std::max<uint32_t>(c.matched, 1));
      w = std::min(1.0f, std::max(0.0f, 1.0f - matched_mean / mean_query_idf));
    }
    const float surprise =
        std::min((kCommonWeight * c.common + kRareWeight * c.rare) / kSurpriseDivisor, kSurpriseCap);
    const float norm = std::max(kLengthSlope * static_cast<float>(doc.distinct_words) / avg_length + kLengthOffset,
                                kLengthFloor);
    // The phrase factor scales only the lexical part, which a weight of 1 zeroes.
    const float p = w == 1.0f ? 1.0f : phrase_factor(windows, doc);
    const float e = query_embedding ? doc_semantic_score(doc, *query_embedding) : 0.0f;
    const float score = (1.0f - w) * ((surprise * surprise + 1.0f) * surprise / norm * p) + w * e;
    if (score > 0.0f) entries.push_back({score, order, c.doc});
  }
  rank_and_cut(entries, k);
  return hits_from(entries, docs);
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
  // Posting lists number their documents as they are built, so the scratch is sized after.
  Scratch& s = scratch();
  s.grow(cache.docs().size());
  stamp_ = s.begin();
  for (const TermInfo& t : infos) {
    if (t.postings == nullptr) continue;
    for (const RecallPosting& p : *t.postings) {
      if (!s.seen(p.doc)) {
        s.mark(p.doc, static_cast<uint32_t>(list_.size()));
        list_.push_back({p.doc});
      }
      if (p.count == 0) continue;  // a word of an earlier text only: a candidate, not a match
      RecallCandidate& c = list_[s.slot[p.doc]];
      ++c.matched;
      c.matched_idf += t.idf;
      c.matched_lexical_idf += t.lexical_idf;
      (t.rare ? c.rare : c.common) += std::log(static_cast<float>(p.count) + 1.0f) * t.idf;
    }
  }
  if (list_.empty()) {
    const std::vector<uint32_t>& order = cache.doc_order();
    s.grow(cache.docs().size());
    for (uint32_t doc : order) {
      if (!s.seen(doc)) {
        s.mark(doc, static_cast<uint32_t>(list_.size()));
        list_.push_back({doc});
      }
    }
  }
}

const RecallCandidate* CandidateSet::find(uint32_t doc) const {
  const Scratch& s = scratch();
  if (doc >= s.stamp.size() || s.stamp[doc] != stamp_) return nullptr;
  return &list_[s.slot[doc]];
}

std::vector<SearchHit> recall(const CrystallineIndex& index, IdfCache& cache, std::string_view query, size_t k,
                              std::optional<std::span<const float>> query_embedding,
                              std::optional<float> semantic_weight) {
  if (index.doc_ids.empty()) return {};
  cache.sync(index);
  const CrystallineQueryAnalysis a = analyze_query(query, cache.word_tables());
  if (a.route == CrystallineRoute::PureLexical) return lexical_route(cache, a, k);
  if (a.route == CrystallineRoute::PureSemantic && query_embedding) return semantic_route(index, *query_embedding, k);
  return main_route(cache, a, query, text::to_lower(query), k, query_embedding, semantic_weight);
}

}  // namespace zir
