// Document words, IDF table, passages, attributes, gammas and the corpus mean of the benchmark
// indexing.
#include "engine/mteb_corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/interrupt.h"
#include "common/seeded_hash.h"
#include "text/unicode.h"

namespace zir {

namespace {

// Corpus texts split into words or passages between two questions to the interruption check.
constexpr uint32_t kTextsPerInterruptPoll = 64;

}  // namespace

// The words come from white-space pieces, each lower-cased, and only pieces of at least
// kMinDocWordBytes bytes are kept. The list is then sorted, because std::unique only drops
// adjacent repeats. Example: "The cat THE ox" gives the pieces "the", "cat", "the" and "ox". "ox"
// is dropped at 2 bytes, which leaves ["cat", "the"].
std::vector<std::string> mteb_doc_words(std::string_view text) {
  std::vector<std::string> words;
  text::for_each_white_space_piece(text, [&](std::string_view piece) {
    std::string w = text::to_lower(piece);
    if (w.size() >= kMinDocWordBytes) words.push_back(std::move(w));
  });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// This is a binary search, so it relies on `words` being sorted, with `scores` parallel to it;
// mteb_idf_table builds the table that way.
float IdfTable::lookup(std::string_view word) const {
  const auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return 0.0f;
  return scores[static_cast<size_t>(it - words.begin())];
}

// Example with N = 3 documents: a word in one of them scores ln(4 / 2) + 1 ≈ 1.693, and a word in
// all three scores ln(4 / 4) + 1 = 1.0. Since df never exceeds N, every stored score is at least
// 1.
IdfTable mteb_idf_table(const std::vector<std::vector<std::string>>& doc_words) {
  // Each list holds a word once, so counting list entries counts documents.
  StringMap<uint32_t> df;
  for (const auto& words : doc_words)
    for (const std::string& w : words) ++df[w];
  IdfTable table;
  table.words.reserve(df.size());
  for (const auto& [w, n] : df) table.words.push_back(w);
  // The words are sorted here because IdfTable::lookup binary-searches them, and the map's
  // iteration order is not sorted.
  std::sort(table.words.begin(), table.words.end());
  const double docs_plus_one = static_cast<double>(doc_words.size()) + 1.0;
  table.scores.reserve(table.words.size());
  for (const std::string& w : table.words) {
    // The find cannot miss, because every word in table.words was taken from df.
    const double idf = std::log(docs_plus_one / (static_cast<double>(df.find(w)->second) + 1.0)) + 1.0;
    table.scores.push_back(static_cast<float>(idf));
  }
  return table;
}

// Positions are counted in code points, not bytes, so a multi-byte character never gets split.
// Example: a 600-character text has window starts at characters 0, 256 and 512, with two strides
// per window. The windows are 0–511, 256–599 and 512–599, and each is kept only if its trimmed
// text reaches kMinCorpusPassageBytes bytes.
std::vector<std::string> mteb_passages(std::string_view text) {
  // Byte offset of every window start (characters 0, 256, 512, ... below n), then the end.
  std::vector<size_t> starts;
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size()) {
    if (chars % kPassageStrideChars == 0) starts.push_back(i);
    text::next_code_point(text, i);
    ++chars;
  }
  const size_t windows = starts.size();
  constexpr size_t kStridesPerWindow = kPassageWindowChars / kPassageStrideChars;
  // A window runs to the start two strides later; when no such start exists, it runs to the end of
  // the text.
  auto window_end = [&](size_t k) { return k + kStridesPerWindow < windows ? starts[k + kStridesPerWindow] : text.size(); };

  std::vector<std::string> passages;
  for (size_t k = 0; k < windows; ++k) {
    const std::string_view window = text.substr(starts[k], window_end(k) - starts[k]);
    if (text::trim_white_space(window).size() >= kMinCorpusPassageBytes) passages.emplace_back(window);
  }
  // This fallback guarantees at least one passage: the first window, or an empty passage for empty
  // text (windows is 0 there).
  if (passages.empty()) passages.emplace_back(text.substr(0, windows == 0 ? 0 : window_end(0)));
  return passages;
}

// The list is sorted by bytes, so the attributes are the alphabetically first words, not the most
// frequent ones.
std::vector<std::pair<std::string, std::string>> mteb_attributes(const std::vector<std::string>& words) {
  const size_t n = std::min(kMaxAttributes, words.size());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.emplace_back("word_" + std::to_string(k), words[k]);
  return out;
}

// Example: words with IDF 1.0 and 2.0 have a mean of 1.5, and 1.5 / 5 = 0.3, which is the cap. A
// single word with IDF 1.0 gives 0.2. A word missing from the table adds 0 but still counts toward
// the mean.
float mteb_gamma(const std::vector<std::string>& words, const IdfTable& idf) {
  if (words.empty()) return kEmptyGamma;
  float sum = 0.0f;
  for (const std::string& w : words) sum += idf.lookup(w);
  return std::min(sum / static_cast<float>(words.size()) / kGammaDivisor, kMaxGamma);
}

// A row shorter than dim adds only its first components, and components beyond dim are ignored.
// The divisor is still the number of all rows.
std::vector<float> corpus_mean(const std::vector<std::vector<float>>& rows, size_t dim) {
  std::vector<float> mean(dim, 0.0f);
  if (rows.empty()) return mean;
  for (const auto& r : rows) {
    const size_t n = std::min(dim, r.size());
    for (size_t c = 0; c < n; ++c) mean[c] += r[c];
  }
  const float count = static_cast<float>(rows.size());
  for (float& v : mean) v /= count;
  return mean;
}

// The IDF table needs every document's words before any gamma can be computed, hence the separate
// passes. passage_counts lets the flat passage list be split back per document. When the
// interruption check stops a loop, all partial work is discarded.
std::optional<MtebCorpusBatch> prepare_mteb_corpus(const std::vector<std::string>& texts) {
  MtebCorpusBatch b;
  InterruptPoll poll(kTextsPerInterruptPoll);
  b.doc_words.reserve(texts.size());
  for (const std::string& t : texts) {
    if (poll.should_stop()) return std::nullopt;
    b.doc_words.push_back(mteb_doc_words(t));
  }
  b.idf = mteb_idf_table(b.doc_words);
  b.passage_counts.reserve(texts.size());
  for (const std::string& t : texts) {
    if (poll.should_stop()) return std::nullopt;
    std::vector<std::string> p = mteb_passages(t);
    b.passage_counts.push_back(p.size());
    for (std::string& s : p) b.passages.push_back(std::move(s));
  }
  b.attributes.reserve(texts.size());
  b.gammas.reserve(texts.size());
  for (const auto& words : b.doc_words) {
    b.attributes.push_back(mteb_attributes(words));
    b.gammas.push_back(mteb_gamma(words, b.idf));
  }
  return b;
}

// With no ids and no passages, 0/0 gives NaN. That case is printed literally as "NaN" rather than
// left to printf's own spelling of NaN.
std::string mteb_summary_line(size_t passages, size_t ids) {
  const float avg = static_cast<float>(passages) / static_cast<float>(ids);
  char buf[96];
  if (std::isnan(avg)) {
    std::snprintf(buf, sizeof buf, "MTEB index: %zu passages (avg NaN per doc)", passages);
  } else {
    std::snprintf(buf, sizeof buf, "MTEB index: %zu passages (avg %.1f per doc)", passages, static_cast<double>(avg));
  }
  return buf;
}

}  // namespace zir
