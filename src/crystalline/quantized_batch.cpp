// Preparing a document batch beside the live word tables (word cleaning, sketches, postings, new
// vocabulary, reserved room, row codes on the pool) with the interruption check asked between
// steps, and the commit that moves the prepared values in.
#include "crystalline/quantized_batch.h"

#include <algorithm>
#include <utility>

#include "common/background_release.h"
#include "common/interrupt.h"
#include "common/thread_pool.h"
#include "text/words.h"

namespace zir {

namespace {

// Documents cleaned (and words posted) between two questions to the interruption check.
constexpr uint32_t kDocsPerInterruptPoll = 256;
// Distinct words looked up in the live tables between two questions to the check.
constexpr uint32_t kWordsPerInterruptPoll = 16384;
// Rows coded by one pool run between two questions: large enough to keep every worker busy,
// small enough (a few milliseconds) that a stop request is answered soon.
constexpr size_t kRowsPerCodeBlock = 16384;

// reserve_more, with the new room written once (empty elements made and dropped again) so that
// the system maps its pages here rather than during the commit: on a batch of many small
// documents that mapping is a large share of the commit's moves.
template <class T>
void reserve_touched(std::vector<T>& v, size_t extra) {
  reserve_more(v, extra);
  const size_t size = v.size();
  v.resize(size + extra);
  v.resize(size);
}

// The cleaned words and sketches of every document, and the batch's postings.
bool prepare_words(std::span<const std::string> ids, std::span<const std::vector<std::string>> doc_words,
                   uint32_t first_doc, PreparedBatch& out) {
  out.ids.assign(ids.begin(), ids.end());
  out.words.reserve(doc_words.size());
  out.sketches.reserve(doc_words.size());
  InterruptPoll poll(kDocsPerInterruptPoll);
  for (size_t k = 0; k < doc_words.size(); ++k) {
    if (poll.should_stop()) return false;
    CleanedDocWords cleaned = clean_doc_words(doc_words[k]);
    const auto number = static_cast<uint32_t>(first_doc + k);
    for (const std::string& w : cleaned.set) out.postings[w].push_back(number);
    out.sketches.push_back(TrigramSketch::of(cleaned.text));
    out.words.push_back(std::move(cleaned));
  }
  return true;
}

// Which batch words the live tables know, the new vocabulary words with their Soundex buckets,
// and the room every live table needs for the commit.
bool prepare_tables(const BatchWordTables& tables, PreparedBatch& out) {
  out.live_entry.reserve(out.postings.size());
  size_t new_words = 0;
  InterruptPoll poll(kWordsPerInterruptPoll);
  for (const auto& [word, docs] : out.postings) {
    if (poll.should_stop()) return false;
    auto live = tables.postings.find(word);
    if (live == tables.postings.end()) {
      out.live_entry.push_back(kNewPostingsWord);
      ++new_words;
    } else {
      out.live_entry.push_back(static_cast<size_t>(live - tables.postings.begin()));
    }
    if (tables.vocabulary.contains(word)) continue;
    out.new_vocabulary.insert(word);
    std::string code = text::soundex_code(word);
    auto bucket = tables.soundex_index.find(code);
    if (bucket == tables.soundex_index.end() || !bucket->second.contains(word)) out.new_soundex[code].insert(word);
  }

  // Room for the commit: it must neither allocate nor rehash.
  if (new_words > 0) tables.postings.reserve(tables.postings.size() + new_words);
  for (size_t i = 0; i < out.live_entry.size(); ++i) {
    if (poll.should_stop()) return false;
    if (out.live_entry[i] == kNewPostingsWord) continue;
    reserve_more((tables.postings.begin() + out.live_entry[i])->second, (out.postings.begin() + i)->second.size());
  }
  reserve_to_absorb(tables.vocabulary, out.new_vocabulary);
  size_t new_codes = 0;
  for (auto& [code, words] : out.new_soundex) {
    auto bucket = tables.soundex_index.find(code);
    if (bucket == tables.soundex_index.end()) {
      ++new_codes;
    } else {
      reserve_to_absorb(bucket->second, words);
    }
  }
  reserve_hashed(tables.soundex_index, new_codes);
  const size_t docs = out.words.size();
  reserve_touched(tables.doc_word_sets, docs);
  reserve_touched(tables.doc_word_counts, docs);
  reserve_touched(tables.doc_texts, docs);
  reserve_touched(tables.doc_text_sketches, docs);
  return true;
}

// Appends the batch's codes to `codes`; false (codes as they were) when stopped.
bool prepare_codes(std::span<const float> embeddings_flat, std::span<const float> corpus_mean,
                   const CodeGeometry& geometry, std::vector<uint8_t>& codes) {
  if (geometry.dim == 0 || embeddings_flat.empty()) return true;
  const uint64_t dim = geometry.dim;
  const size_t rows = (embeddings_flat.size() + dim - 1) / dim;
  const size_t size = geometry.code_size();
  const size_t before = codes.size();
  codes.resize(before + rows * size);
  uint8_t* batch_codes = codes.data() + before;
  for (size_t first = 0; first < rows; first += kRowsPerCodeBlock) {
    if (interruption_requested()) return false;
    const size_t block = std::min(kRowsPerCodeBlock, rows - first);
    parallel_for(block, [&](size_t i) {
      const size_t r = first + i;
      const size_t begin = r * dim;
      const size_t len = std::min<size_t>(dim, embeddings_flat.size() - begin);
      quantize_row(embeddings_flat.subspan(begin, len), corpus_mean, geometry, batch_codes + r * size);
    });
  }
  return true;
}

}  // namespace

std::optional<PreparedBatch> prepare_batch(std::span<const std::string> ids,
                                           std::span<const std::vector<std::string>> doc_words,
                                           std::span<const float> embeddings_flat,
                                           std::span<const uint64_t> passage_counts,
                                           std::span<const float> corpus_mean, CodeGeometry geometry,
                                           uint64_t code_stride, std::vector<uint8_t>& codes,
                                           const BatchWordTables& tables, uint32_t first_doc) {
  PreparedBatch out;
  out.codes_before = codes.size();
  // What was prepared is dropped off this thread when the batch stops or throws; the codes are
  // cut back to where they began.
  UndoUnlessDismissed drop([&] {
    codes.resize(out.codes_before);
    release_in_background(std::move(out));
  });
  if (!prepare_words(ids, doc_words, first_doc, out) || !prepare_tables(tables, out)) return std::nullopt;

  uint64_t next = out.codes_before / std::max<uint64_t>(code_stride, 1);
  out.passage_offsets.reserve(passage_counts.size());
  for (uint64_t count : passage_counts) {
    out.passage_offsets.push_back(next);
    next += count;
  }

  if (geometry.view16) geometry.view16_scale = view16_scale_of_batch(embeddings_flat, corpus_mean, geometry.dim);
  out.geometry = geometry;
  if (!prepare_codes(embeddings_flat, corpus_mean, geometry, codes)) return std::nullopt;
  drop.dismiss();
  return out;
}

void commit_batch_words(PreparedBatch& prepared, const BatchWordTables& tables) noexcept {
  for (size_t i = 0; i < prepared.live_entry.size(); ++i) {
    auto& [word, docs] = *(prepared.postings.begin() + i);
    const size_t live = prepared.live_entry[i];
    if (live == kNewPostingsWord) {
      tables.postings.insert_new(std::move(word), std::move(docs));
    } else {
      std::vector<uint32_t>& posted = (tables.postings.begin() + live)->second;
      posted.insert(posted.end(), docs.begin(), docs.end());
    }
  }
  absorb_nodes(tables.vocabulary, prepared.new_vocabulary);
  for (auto it = prepared.new_soundex.begin(); it != prepared.new_soundex.end();) {
    auto bucket = tables.soundex_index.find(it->first);
    if (bucket == tables.soundex_index.end()) {
      tables.soundex_index.insert(prepared.new_soundex.extract(it++));
    } else {
      absorb_nodes(bucket->second, (it++)->second);
    }
  }
  for (size_t k = 0; k < prepared.words.size(); ++k) {
    CleanedDocWords& cleaned = prepared.words[k];
    tables.doc_word_sets.push_back(std::move(cleaned.set));
    tables.doc_word_counts.push_back(std::move(cleaned.counts));
    tables.doc_texts.push_back(std::move(cleaned.text));
    tables.doc_text_sketches.push_back(prepared.sketches[k]);
  }
}

}  // namespace zir
