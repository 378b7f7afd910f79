// Needle keyword boost and the query-id boost of the benchmark search.
#include "engine/mteb_boost.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/mteb_eval.h"
#include "engine/recall.h"
#include "text/unicode.h"

namespace zir {

// The caller passes the task name already lower-cased, so "NeedleRetrieval" matches as
// "needleretrieval".
bool is_needle_task(std::string_view lowered_task) { return lowered_task.find("needle") != std::string_view::npos; }

// Texts and word sets are numbered like quantized_doc_ids; doc_ids also holds the text side's
// documents.
NeedleCorpus::NeedleCorpus(const CrystallineIndex& index) : doc_ids_(&index.quantized_doc_ids) {
  const size_t n = index.quantized_doc_ids.size();
  texts_.resize(n);
  // Lower-cased document texts are used when the index holds any. Otherwise, or past their end,
  // the joined word set stands in. A document with neither keeps an empty text.
  const bool use_texts = !index.doc_texts.empty();
  for (size_t d = 0; d < n; ++d) {
    if (use_texts && d < index.doc_texts.size()) {
      texts_[d] = text::to_lower(index.doc_texts[d]);
    } else if (d < index.doc_word_sets.size()) {
      texts_[d] = join_word_set(index.doc_word_sets[d]);
    }
  }
}

void apply_needle_keyword_boost(const NeedleCorpus& corpus, std::span<const std::string> keywords,
                                StringMap<float>& scores) {
  if (keywords.empty()) return;
  struct Count {
    size_t doc;
    size_t count;
  };
  std::vector<Count> counted;
  // Only documents holding at least one keyword are kept, paired with their hit count.
  for (size_t d = 0; d < corpus.size(); ++d) {
    const std::string* t = corpus.text(d);
    if (t == nullptr) continue;
    const size_t c = count_keywords_in(*t, keywords);
    if (c > 0) counted.push_back({d, c});
  }
  // The stable sort orders by count, highest first, and keeps index order among ties. For example,
  // counts 2, 3, 2 for documents 0, 1, 2 come out as 1, 0, 2.
  std::stable_sort(counted.begin(), counted.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
  if (counted.size() > kNeedleBoostedDocs) counted.resize(kNeedleBoostedDocs);
  for (const Count& c : counted) {
    float& score = scores[corpus.doc_id(c.doc)];  // 0 when the document had no score
    // The boost is added to the existing score. A count of 3 adds three times
    // kNeedleKeywordWeight.
    score = kNeedleKeywordWeight * static_cast<float>(c.count) + score;
  }
}

StringMap<float> boost_scores_by_query_id(std::string_view query_id, const StringMap<float>& scores, uint64_t top_k) {
  std::vector<SearchHit> list;
  list.reserve(scores.size());
  // The map is flattened into a list so it can be ranked before apply_query_id_boost sees it.
  for (const auto& [id, score] : scores) list.push_back({id, score});
  // A NaN score sorts last, which keeps the order strict.
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(list.begin(), list.end(),
                   [&](const SearchHit& a, const SearchHit& b) { return key(a.score) > key(b.score); });
  StringMap<float> out;
  // If the boosted list repeats an id, its later score wins.
  for (SearchHit& h : apply_query_id_boost(query_id, list, top_k)) out.insert_or_assign(std::move(h.doc_id), h.score);
  return out;
}

}  // namespace zir
