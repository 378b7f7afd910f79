// The model-free part of the benchmark indexing: how a corpus of texts becomes a document batch
// (sorted word lists, an IDF table, passage windows over characters, attributes and gammas) and
// the corpus mean of the passage embeddings. Encoding and loading a back end live in mteb.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zir {

// Passage windows: kPassageWindowChars characters every kPassageStrideChars characters; a window
// becomes a passage when its trimmed text has at least kMinCorpusPassageBytes bytes.
inline constexpr size_t kPassageWindowChars = 512;
inline constexpr size_t kPassageStrideChars = 256;
inline constexpr size_t kMinCorpusPassageBytes = 50;
// Words longer than this many bytes are a document's words.
inline constexpr size_t kMinDocWordBytes = 3;
// Attributes: the first words of a document's sorted word list, named "word_{k}".
inline constexpr size_t kMaxAttributes = 20;
// Gammas: mean word IDF / kGammaDivisor, capped; a document without words gets kEmptyGamma.
inline constexpr float kGammaDivisor = 5.0f;
inline constexpr float kMaxGamma = 0.3f;
inline constexpr float kEmptyGamma = 0.1f;

// A text's words: its white-space pieces lower-cased, those of more than 2 bytes, sorted by
// bytes, without duplicates. Punctuation stays.
std::vector<std::string> mteb_doc_words(std::string_view text);

// The IDF table of a corpus of word lists: idf(w) = ln((N + 1) / (df(w) + 1)) + 1 in double
// precision, rounded to float. Parallel lists, sorted by word.
struct IdfTable {
  std::vector<std::string> words;
  std::vector<float> scores;
  float lookup(std::string_view word) const;  // 0 for a word the table lacks
};
IdfTable mteb_idf_table(const std::vector<std::vector<std::string>>& doc_words);

// The passages of one text (see the constants above); never empty: when no window qualifies,
// the first min(512, n) characters form the only passage.
std::vector<std::string> mteb_passages(std::string_view text);

// ("word_{k}", k-th word) for the first kMaxAttributes words.
std::vector<std::pair<std::string, std::string>> mteb_attributes(const std::vector<std::string>& words);

// Mean IDF of the words (float sum in order / count) / 5, capped at 0.3; 0.1 without words.
float mteb_gamma(const std::vector<std::string>& words, const IdfTable& idf);

// Component-wise float sum of the rows in order, divided by their number; `dim` zeros for none.
std::vector<float> corpus_mean(const std::vector<std::vector<float>>& rows, size_t dim);

// The model-free batch of a corpus: words, IDF, passages (flat, in document order) with their
// counts, attributes and gammas; nothing when the interruption check stopped it.
struct MtebCorpusBatch {
  std::vector<std::vector<std::string>> doc_words;
  IdfTable idf;
  std::vector<std::string> passages;
  std::vector<uint64_t> passage_counts;
  std::vector<std::vector<std::pair<std::string, std::string>>> attributes;
  std::vector<float> gammas;
};
std::optional<MtebCorpusBatch> prepare_mteb_corpus(const std::vector<std::string>& texts);

// "MTEB index: {} passages (avg {:.1} per doc)", the average as a float, NaN without ids.
std::string mteb_summary_line(size_t passages, size_t ids);

}  // namespace zir
