// Adding a document batch to a quantized engine, shared by the crystalline index and the hybrid
// engine. It runs in two steps:
//   - prepare_batch does the slow work beside the live tables: every document's cleaned words
//     and trigram sketch, the batch's postings, the words new to the vocabulary with their
//     Soundex buckets, the batch's passage offsets and every row's code, and it reserves the room
//     the live tables need to take all of that. It asks the interruption check as it goes; the
//     codes it writes in place are cut off again when it stops or throws.
//   - commit_batch_words moves the prepared values into the live word tables. It only moves
//     strings, nodes and list entries into room reserved beforehand, so it cannot fail, and it
//     is short: its cost grows with the batch's documents and distinct words, never with the
//     words of every document, nor with a Soundex code or hash computed per word.
// A stopped batch drops what was prepared (on a background thread: freeing millions of words
// takes a large share of the time building them took) and the engine is as it was.
// Each engine appends its own per-document lists (ids, passage counts, offsets) around the
// commit; those appends are reserved by the engine before its last question to the check.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/undo_guard.h"
#include "crystalline/quantized_codes.h"

namespace zir {

// The word tables of one quantized engine that a batch extends.
struct BatchWordTables {
  QuantizedPostings& postings;                      // word -> numbers of the word sets holding it
  StringSet& vocabulary;                            // every indexed word of 3+ bytes
  StringMap<StringSet>& soundex_index;              // Soundex code -> vocabulary words
  std::vector<StringSet>& doc_word_sets;
  std::vector<StringMap<uint32_t>>& doc_word_counts;
  std::vector<std::string>& doc_texts;
  std::vector<TrigramSketch>& doc_text_sketches;
};

inline constexpr size_t kNewPostingsWord = SIZE_MAX;

struct PreparedBatch {
  std::vector<std::string> ids;           // the batch's ids, copied for the commit to move in
  std::vector<CleanedDocWords> words;     // one per document word list, in batch order
  std::vector<TrigramSketch> sketches;    // of each words[k].text
  // The batch's distinct words (3+ bytes), in the order the batch first meets them (the order
  // new words join the live postings), each with the number of the batch's word sets holding it.
  FlatStringMap<uint32_t> posted_words;
  // The numbers (first_doc + k) of the word sets holding each word of posted_words, word after
  // word in that order, ascending for each word.
  std::vector<uint32_t> posted_docs;
  // For each entry of `posted_words`: the number of the word's live entry, or kNewPostingsWord.
  std::vector<size_t> live_entry;
  // The postings of the words new to the live table, in posted_words order, to be moved in.
  std::vector<std::vector<uint32_t>> new_postings;
  StringSet new_vocabulary;               // batch words missing from the vocabulary
  StringMap<StringSet> new_soundex;       // Soundex code -> new words missing from its live bucket
  // The number of each document's first passage code: continuing from the codes stored before the
  // batch, under the current stride.
  std::vector<uint64_t> passage_offsets;
  // The geometry the codes were made with: the engine's, with the batch's 16-view scale when
  // 16-view codes are on.
  CodeGeometry geometry;
  // The size of the code store before the batch's codes: where they begin, and the size that
  // undoes them.
  size_t codes_before = 0;
};

// Prepares one batch for `tables`, its word sets numbered from first_doc on, and appends to
// `codes` one code of geometry.code_size() bytes per row of dim floats (a shorter last row is
// coded with its missing components as 0; nothing without rows or with dim 0), written in place
// so that a large batch is never held twice. Nothing, with `codes` and the tables as they were,
// when the interruption check stopped it; an exception leaves them as they were too. Only the
// capacity of live tables changes.
std::optional<PreparedBatch> prepare_batch(std::span<const std::string> ids,
                                           std::span<const std::vector<std::string>> doc_words,
                                           std::span<const float> embeddings_flat,
                                           std::span<const uint64_t> passage_counts,
                                           std::span<const float> corpus_mean, CodeGeometry geometry,
                                           uint64_t code_stride, std::vector<uint8_t>& codes,
                                           const BatchWordTables& tables, uint32_t first_doc);

// Moves the prepared words into `tables` (the batch's word sets take the numbers prepare_batch
// gave them). `prepared` must come from prepare_batch for these tables, with nothing changed in
// between.
void commit_batch_words(PreparedBatch& prepared, const BatchWordTables& tables) noexcept;

// Room for `extra` more elements, grown geometrically (a reserve of the exact size at every batch
// would copy the whole list each time).
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace zir
