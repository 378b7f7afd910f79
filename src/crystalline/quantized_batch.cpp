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

// The cleaned words and sketches of every document. Every document is cleaned before anything
// else of the batch is built, so that the words, counts and texts the engine keeps lie together
// in memory, batch after batch, as the searches read them.
bool prepare_words(std::span<const std::string> ids, std::span<const std::vector<std::string>> doc_words,
                   PreparedBatch& out) {
  out.ids.assign(ids.begin(), ids.end());
  out.words.reserve(doc_words.size());
  out.sketches.reserve(doc_words.size());
  InterruptPoll poll(kDocsPerInterruptPoll);
  for (size_t k = 0; k < doc_words.size(); ++k) {
    if (poll.should_stop()) return false;
    out.words.push_back(clean_doc_words(doc_words[k]));
    out.sketches.push_back(TrigramSketch::of(out.words.back().text));
  }
  return true;
}

// The batch's postings (word set k is number first_doc + k): how many word sets hold each word,
// then the numbers of those word sets, word after word, in one list for the whole batch. One list
// rather than one growing list per word: most of the batch's words are known to the live table
// already and only need their numbers appended there.
bool prepare_postings(uint32_t first_doc, PreparedBatch& out) {
  size_t held = 0;
  for (const CleanedDocWords& cleaned : out.words) held += cleaned.set.size();
  std::vector<uint32_t> entry_of;  // the posted_words entry of each (word set, word), in set order
  entry_of.reserve(held);
  InterruptPoll poll(kDocsPerInterruptPoll);
  for (const CleanedDocWords& cleaned : out.words) {
    if (poll.should_stop()) return false;
    for (const std::string& w : cleaned.set) {
      auto entry = out.posted_words.try_emplace(w).first;
      ++entry->second;
      entry_of.push_back(static_cast<uint32_t>(entry - out.posted_words.begin()));
    }
  }
  std::vector<size_t> next;  // where the next number of each word goes
  next.reserve(out.posted_words.size());
  size_t at = 0;
  for (const auto& [word, count] : out.posted_words) {
    next.push_back(at);
    at += count;
  }
  out.posted_docs.resize(held);
  size_t i = 0;
  for (size_t k = 0; k < out.words.size(); ++k) {
    if (poll.should_stop()) return false;
    const auto number = static_cast<uint32_t>(first_doc + k);
    for (size_t n = out.words[k].set.size(); n > 0; --n) out.posted_docs[next[entry_of[i++]]++] = number;
  }
  return true;
}

// Which batch words the live tables know, the postings of the words new to them, the new
// vocabulary words with their Soundex buckets, and the room every live table needs for the
// commit.
bool prepare_tables(const BatchWordTables& tables, PreparedBatch& out) {
  out.live_entry.reserve(out.posted_words.size());
  std::vector<uint32_t> new_vocabulary;  // posted_words entries missing from the vocabulary
  InterruptPoll poll(kWordsPerInterruptPoll);
  size_t at = 0;  // where the word's numbers begin in posted_docs
  for (const auto& [word, count] : out.posted_words) {
    if (poll.should_stop()) return false;
    auto live = tables.postings.find(word);
    if (live == tables.postings.end()) {
      out.live_entry.push_back(kNewPostingsWord);
      out.new_postings.emplace_back(out.posted_docs.begin() + at, out.posted_docs.begin() + at + count);
    } else {
      out.live_entry.push_back(static_cast<size_t>(live - tables.postings.begin()));
    }
    at += count;
    if (!tables.vocabulary.contains(word)) new_vocabulary.push_back(static_cast<uint32_t>(out.live_entry.size() - 1));
  }
  out.new_vocabulary.reserve(new_vocabulary.size());
  for (uint32_t entry : new_vocabulary) {
    if (poll.should_stop()) return false;
    const std::string& word = (out.posted_words.begin() + entry)->first;
    out.new_vocabulary.insert(word);
    std::string code = text::soundex_code(word);
    auto bucket = tables.soundex_index.find(code);
    if (bucket == tables.soundex_index.end() || !bucket->second.contains(word)) out.new_soundex[code].insert(word);
  }

  // Room for the commit: it must neither allocate nor rehash.
  if (!out.new_postings.empty()) tables.postings.reserve(tables.postings.size() + out.new_postings.size());
  for (size_t i = 0; i < out.live_entry.size(); ++i) {
    if (poll.should_stop()) return false;
    if (out.live_entry[i] == kNewPostingsWord) continue;
    reserve_more((tables.postings.begin() + out.live_entry[i])->second, (out.posted_words.begin() + i)->second);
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
  if (!prepare_words(ids, doc_words, out) || !prepare_postings(first_doc, out) || !prepare_tables(tables, out)) {
    return std::nullopt;
  }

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
  size_t at = 0;     // where the word's numbers begin in posted_docs
  size_t added = 0;  // new_postings moved in
  for (size_t i = 0; i < prepared.live_entry.size(); ++i) {
    auto& [word, count] = *(prepared.posted_words.begin() + i);
    const size_t live = prepared.live_entry[i];
    if (live == kNewPostingsWord) {
      tables.postings.insert_new(std::move(word), std::move(prepared.new_postings[added++]));
    } else {
      std::vector<uint32_t>& posted = (tables.postings.begin() + live)->second;
      if (count == 1) {
        posted.push_back(prepared.posted_docs[at]);  // the most common case, without a block copy's call
      } else {
        posted.insert(posted.end(), prepared.posted_docs.begin() + at, prepared.posted_docs.begin() + at + count);
      }
    }
    at += count;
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
