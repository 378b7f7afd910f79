// Adding a document batch to a quantized engine, shared by the crystalline index and the hybrid
// engine. It runs in two steps:
//   - prepare_batch does the slow work beside the live tables: every document's cleaned words
//     and trigram sketch, the batch's postings, the words new to the vocabulary with their
//     Soundex buckets, the batch's passage offsets and every row's code, and it reserves the room
//     the live tables need to take all of that. It asks the interruption check as it goes; the
//     codes it writes in place are cut off again when it stops or throws.
//   - store_batch reserves the engine's per-document lists, then commits: it moves the prepared
//     values into room reserved beforehand (nothing can fail), recording each move, and asks the
//     check between chunks of moves and once more after the last one. A stop at any of those
//     questions takes the commit back, move by move in reverse, so a stopped call stores nothing
//     however late the stop came; only the return is left after the last question.
// A stopped batch drops what was prepared (on a background thread: freeing millions of words
// takes a large share of the time building them took) and the engine is as it was; so does a
// batch that throws.
#pragma once

#include <cstddef>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/seeded_hash.h"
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

  // The record of the commit, reserved by prepare_batch, so that it can be taken back.
  struct CommitRecord {
    size_t postings_before = SIZE_MAX;  // live postings entries before the commit (once it began)
    size_t postings = 0;         // entries of `posted_words` moved in (or appended to live lists)
    size_t docs = 0;             // documents whose words and text moved in
    // The Soundex codes new to the live index, at their live positions, in the order added.
    std::vector<StringMap<StringSet>::iterator> added_codes;
    // The vocabulary's and the live Soundex buckets' absorbs of the batch's nodes.
    AbsorbJournal<StringSet> absorbed;
  } commit;
};

// The per-document lists of an engine that a batch appends to, besides its word tables.
struct BatchDocLists {
  std::vector<std::string>& doc_ids;
  std::vector<std::string>* copied_ids;  // a second list taking a copy of the ids, or null
  std::vector<uint64_t>& passage_counts;
  std::vector<uint64_t>& passage_offsets;
  uint64_t& documents_in_code_order;
  std::vector<uint8_t>& codes;  // holds the batch's codes from prepared.codes_before on
};

// What an engine adds to a batch of its own (entities, counters). store_batch runs before_commit
// before its last question ahead of the commit (work that asks the check and may throw; false
// when stopped), commit as the last part of the commit (moves into reserved room only, asking
// `poll` between chunks; false when it said stop), and take_back when the batch is not kept, at
// any point: it undoes whatever the other two did, without allocating.
class BatchCommitPart {
 public:
  virtual bool before_commit() = 0;
  virtual bool commit(InterruptPoll& poll) = 0;
  virtual void take_back() noexcept = 0;

 protected:
  ~BatchCommitPart() = default;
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

// Stores a prepared batch (see the top of this file): its word sets take the numbers
// prepare_batch gave them, its ids and passage lists go to `lists`, then `part` commits. True
// when stored; false when the interruption check stopped it, at any of its questions up to the
// last one, and an exception (one the check raised) leaves the engine as it was too. `prepared`
// must come from prepare_batch for these tables, with nothing changed in between. A stopped
// batch is dropped off the calling thread; what is left of a stored one too, unless it is small
// enough to free at once.
bool store_batch(PreparedBatch&& prepared, std::span<const uint64_t> batch_counts, const BatchWordTables& tables,
                 const BatchDocLists& lists, BatchCommitPart& part);

// Room for `extra` more elements, grown geometrically (a reserve of the exact size at every batch
// would copy the whole list each time): to the next power of two, the capacities a list grown by
// single appends passes through, so a list moves its elements as often whether it is grown batch
// by batch or one element at a time.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  v.reserve(need > (SIZE_MAX >> 1) ? need : std::bit_ceil(need));
}

}  // namespace zir
