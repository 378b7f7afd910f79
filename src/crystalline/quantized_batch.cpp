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
// Moves of a commit (entries, nodes, documents) between two questions to the check: a few
// milliseconds.
constexpr uint32_t kCommitMovesPerInterruptPoll = 16384;
// Tables of fewer entries grow in one step (well under a millisecond).
constexpr size_t kGrowInStepsFrom = size_t{1} << 16;
// Rows coded by one pool run between two questions: large enough to keep every worker busy,
// small enough (a few milliseconds) that a stop request is answered soon.
constexpr size_t kRowsPerCodeBlock = 16384;

// Sizes `batch`, still empty, for `incoming` words of its own, so that absorbing it into `live`
// (null: none yet) at the commit never rehashes either table: when the live table holds fewer
// words, or lacks room for them, the batch's set is sized to take the live table's words as
// well (the commit's moves can stop part way; a rehash of a large table cannot).
void size_batch_set(const StringSet* live, StringSet& batch, size_t incoming) {
  const size_t held = live == nullptr ? 0 : live->size();
  const bool live_has_room =
      live != nullptr && incoming <= held &&
      static_cast<double>(held + incoming) <
          static_cast<double>(live->max_load_factor()) * static_cast<double>(live->bucket_count());
  batch.reserve(live_has_room ? incoming : std::max(held + incoming, 2 * held) + 1);
}

// Whether the batch's set takes the live set's words at the commit rather than the other way
// round: it does when it was sized for both (size_batch_set).
bool batch_keeps_words(const StringSet& live, const StringSet& batch) {
  return static_cast<double>(live.size() + batch.size()) <
         static_cast<double>(batch.max_load_factor()) * static_cast<double>(batch.bucket_count());
}

// The words that absorbing `batch` into `live` moves.
size_t moved_by_absorb(const StringSet& live, const StringSet& batch) {
  return batch_keeps_words(live, batch) ? live.size() : batch.size();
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
    // A large table grows in steps with questions between them, not in one rehash.
    const size_t need = out.posted_words.size() + cleaned.set.size();
    if (need > out.posted_words.room() && out.posted_words.size() >= kGrowInStepsFrom &&
        !out.posted_words.reserve_in_steps(
            2 * need, [] { return interruption_requested(); },
            [](auto&& unused) { release_in_background(std::move(unused)); }))
      return false;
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
// commit. The three word tables hold one set of words: a word has live postings exactly when the
// vocabulary holds it and when the bucket of its Soundex code does (batches are their only
// writers, each adds its words to all three or, stopped, to none, and a clear empties all
// three). So one lookup, in the postings, tells a new word, and a new word is missing from its
// live bucket too: no table is asked twice, which saves a cache miss per word of every batch.
bool prepare_tables(const BatchWordTables& tables, PreparedBatch& out) {
  out.live_entry.reserve(out.posted_words.size());
  std::vector<uint32_t> unknown;  // entries of out.posted_words whose word the live tables lack
  InterruptPoll poll(kWordsPerInterruptPoll);
  size_t at = 0;  // where the word's numbers begin in posted_docs
  for (const auto& [word, count] : out.posted_words) {
    if (poll.should_stop()) return false;
    auto live = tables.postings.find(word);
    if (live == tables.postings.end()) {
      unknown.push_back(static_cast<uint32_t>(out.live_entry.size()));
      out.live_entry.push_back(kNewPostingsWord);
      out.new_postings.emplace_back(out.posted_docs.begin() + at, out.posted_docs.begin() + at + count);
    } else {
      out.live_entry.push_back(static_cast<size_t>(live - tables.postings.begin()));
    }
    at += count;
  }
  // The Soundex code of each new word, counted per code first: every set of the batch is sized
  // before it is filled (a set that grows by millions of words rehashes them all at once).
  StringMap<uint32_t> code_numbers;
  std::vector<std::string> codes;
  std::vector<size_t> code_counts;
  std::vector<uint32_t> word_codes(unknown.size());
  for (size_t k = 0; k < unknown.size(); ++k) {
    if (poll.should_stop()) return false;
    std::string code = text::soundex_code((out.posted_words.begin() + unknown[k])->first);
    auto [it, added] = code_numbers.try_emplace(std::move(code), static_cast<uint32_t>(codes.size()));
    if (added) {
      codes.push_back(it->first);
      code_counts.push_back(0);
    }
    ++code_counts[it->second];
    word_codes[k] = it->second;
  }
  size_batch_set(&tables.vocabulary, out.new_vocabulary, unknown.size());
  out.new_soundex.reserve(codes.size());
  std::vector<StringSet*> batch_sets(codes.size());
  for (size_t c = 0; c < codes.size(); ++c) {
    if (poll.should_stop()) return false;
    auto bucket = tables.soundex_index.find(codes[c]);
    batch_sets[c] = &out.new_soundex[codes[c]];
    size_batch_set(bucket == tables.soundex_index.end() ? nullptr : &bucket->second, *batch_sets[c], code_counts[c]);
  }
  for (size_t k = 0; k < unknown.size(); ++k) {
    if (poll.should_stop()) return false;
    const std::string& word = (out.posted_words.begin() + unknown[k])->first;
    out.new_vocabulary.insert(word);
    batch_sets[word_codes[k]]->insert(word);
  }

  // Room for the commit: it must neither allocate nor rehash. Growing the live postings copies
  // them beside the live table, in steps.
  if (!out.new_postings.empty() &&
      !tables.postings.reserve_in_steps(
          tables.postings.size() + out.new_postings.size(), [] { return interruption_requested(); },
          [](auto&& unused) { release_in_background(std::move(unused)); }))
    return false;
  for (size_t i = 0; i < out.live_entry.size(); ++i) {
    if (poll.should_stop()) return false;
    if (out.live_entry[i] == kNewPostingsWord) continue;
    reserve_more((tables.postings.begin() + out.live_entry[i])->second, (out.posted_words.begin() + i)->second);
  }
  // Room for recording the commit: each absorb moves the nodes of the table that gives them up.
  size_t new_codes = 0;
  size_t moved_nodes = moved_by_absorb(tables.vocabulary, out.new_vocabulary);
  for (const auto& [code, words] : out.new_soundex) {
    if (poll.should_stop()) return false;
    auto bucket = tables.soundex_index.find(code);
    if (bucket == tables.soundex_index.end()) {
      ++new_codes;
    } else {
      moved_nodes += moved_by_absorb(bucket->second, words);
    }
  }
  reserve_hashed(tables.soundex_index, new_codes);
  out.commit.added_codes.reserve(new_codes);
  out.commit.absorbed.reserve(1 + out.new_soundex.size() - new_codes, moved_nodes);
  const size_t docs = out.words.size();
  reserve_more(tables.doc_word_sets, docs);
  reserve_more(tables.doc_word_counts, docs);
  reserve_more(tables.doc_texts, docs);
  reserve_more(tables.doc_text_sketches, docs);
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

namespace {

// Moves the prepared words into `tables` (the batch's word sets take the numbers prepare_batch
// gave them), recording each move in prepared.commit and asking `poll` after each; false when it
// said stop. Moves into reserved room only: nothing but the poll's question can throw.
bool commit_words(PreparedBatch& prepared, const BatchWordTables& tables, InterruptPoll& poll) {
  PreparedBatch::CommitRecord& record = prepared.commit;
  record.postings_before = tables.postings.size();
  size_t at = 0;     // where the word's numbers begin in posted_docs
  size_t added = 0;  // new_postings moved in
  while (record.postings < prepared.live_entry.size()) {
    auto& [word, count] = *(prepared.posted_words.begin() + record.postings);
    const size_t live = prepared.live_entry[record.postings];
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
    ++record.postings;
    if (poll.should_stop()) return false;
  }
  record.absorbed.begin(tables.vocabulary, prepared.new_vocabulary,
                        batch_keeps_words(tables.vocabulary, prepared.new_vocabulary));
  while (record.absorbed.move_one()) {
    if (poll.should_stop()) return false;
  }
  for (auto it = prepared.new_soundex.begin(); it != prepared.new_soundex.end();) {
    auto bucket = tables.soundex_index.find(it->first);
    if (bucket == tables.soundex_index.end()) {
      record.added_codes.push_back(tables.soundex_index.insert(prepared.new_soundex.extract(it++)).position);
    } else {
      StringSet& words = (it++)->second;
      record.absorbed.begin(bucket->second, words, batch_keeps_words(bucket->second, words));
      while (record.absorbed.move_one()) {
        if (poll.should_stop()) return false;
      }
    }
    if (poll.should_stop()) return false;
  }
  while (record.docs < prepared.words.size()) {
    CleanedDocWords& cleaned = prepared.words[record.docs];
    tables.doc_word_sets.push_back(std::move(cleaned.set));
    tables.doc_word_counts.push_back(std::move(cleaned.counts));
    tables.doc_texts.push_back(std::move(cleaned.text));
    tables.doc_text_sketches.push_back(prepared.sketches[record.docs]);
    ++record.docs;
    if (poll.should_stop()) return false;
  }
  return true;
}

// Takes back what commit_words recorded, the last move first: the prepared values go back to
// `prepared`, and every live table is as it was before the commit.
void take_back_words(PreparedBatch& prepared, const BatchWordTables& tables) noexcept {
  PreparedBatch::CommitRecord& record = prepared.commit;
  for (; record.docs > 0; --record.docs) {
    CleanedDocWords& cleaned = prepared.words[record.docs - 1];
    cleaned.set = std::move(tables.doc_word_sets.back());
    cleaned.counts = std::move(tables.doc_word_counts.back());
    cleaned.text = std::move(tables.doc_texts.back());
    tables.doc_word_sets.pop_back();
    tables.doc_word_counts.pop_back();
    tables.doc_texts.pop_back();
    tables.doc_text_sketches.pop_back();
  }
  for (; !record.added_codes.empty(); record.added_codes.pop_back())
    prepared.new_soundex.insert(tables.soundex_index.extract(record.added_codes.back()));
  record.absorbed.take_back();
  // The new words went to the end of the live postings in batch order: their words go back to
  // their batch entries and their lists to new_postings, in that order.
  size_t next = 0;   // batch entry that receives the next new word taken back
  size_t added = 0;  // new_postings entry that receives its list
  tables.postings.truncate(record.postings_before, [&](auto&& entry) {
    while (prepared.live_entry[next] != kNewPostingsWord) ++next;
    (prepared.posted_words.begin() + next++)->first = std::move(entry.first);
    prepared.new_postings[added++] = std::move(entry.second);
  });
  for (; record.postings > 0; --record.postings) {
    const size_t live = prepared.live_entry[record.postings - 1];
    if (live == kNewPostingsWord) continue;
    std::vector<uint32_t>& posted = (tables.postings.begin() + live)->second;
    posted.resize(posted.size() - (prepared.posted_words.begin() + (record.postings - 1))->second);
  }
}

// Whether freeing what is left of a stored batch takes long enough to hand it to the background
// thread: many documents or Soundex codes (a few allocations each), or a large bucket list (the
// vocabulary's, when the batch's table took the live words).
bool worth_freeing_in_background(const PreparedBatch& prepared) {
  return worth_releasing_in_background(prepared.words.size() + prepared.new_soundex.size(),
                                       prepared.new_vocabulary.bucket_count() * sizeof(void*));
}

}  // namespace

bool store_batch(PreparedBatch&& prepared, std::span<const uint64_t> batch_counts, const BatchWordTables& tables,
                 const BatchDocLists& lists, BatchCommitPart& part) {
  const size_t docs = prepared.ids.size();
  const size_t ids_before = lists.doc_ids.size();
  const size_t copied_before = lists.copied_ids != nullptr ? lists.copied_ids->size() : 0;
  const size_t counts_before = lists.passage_counts.size();
  const size_t offsets_before = lists.passage_offsets.size();
  const uint64_t in_order_before = lists.documents_in_code_order;
  std::vector<std::string> copied_ids;  // for lists.copied_ids
  bool lists_appended = false;
  // Anything not kept is taken back, the last change first, and what was prepared is dropped off
  // this thread.
  UndoUnlessDismissed take_back([&] {
    part.take_back();
    take_back_words(prepared, tables);
    if (lists_appended) {
      for (size_t k = 0; k < docs; ++k) prepared.ids[k] = std::move(lists.doc_ids[ids_before + k]);
      lists.doc_ids.resize(ids_before);
      if (lists.copied_ids != nullptr) {
        for (size_t k = 0; k < docs; ++k) copied_ids[k] = std::move((*lists.copied_ids)[copied_before + k]);
        lists.copied_ids->resize(copied_before);
      }
      lists.passage_counts.resize(counts_before);
      lists.passage_offsets.resize(offsets_before);
      lists.documents_in_code_order = in_order_before;
    }
    lists.codes.resize(prepared.codes_before);
    release_in_background(std::move(prepared));
    release_in_background(std::move(copied_ids));
  });
  if (!part.before_commit()) return false;
  if (lists.copied_ids != nullptr) {
    copied_ids = prepared.ids;
    reserve_more(*lists.copied_ids, docs);
  }
  reserve_more(lists.doc_ids, docs);
  reserve_more(lists.passage_counts, batch_counts.size());
  reserve_more(lists.passage_offsets, batch_counts.size());
  if (interruption_requested()) return false;

  // The commit: moves into reserved room, each recorded so that it can be taken back.
  lists_appended = true;
  lists.doc_ids.insert(lists.doc_ids.end(), std::make_move_iterator(prepared.ids.begin()),
                       std::make_move_iterator(prepared.ids.end()));
  if (lists.copied_ids != nullptr) {
    lists.copied_ids->insert(lists.copied_ids->end(), std::make_move_iterator(copied_ids.begin()),
                             std::make_move_iterator(copied_ids.end()));
  }
  lists.passage_counts.insert(lists.passage_counts.end(), batch_counts.begin(), batch_counts.end());
  lists.passage_offsets.insert(lists.passage_offsets.end(), prepared.passage_offsets.begin(),
                               prepared.passage_offsets.end());
  lists.documents_in_code_order =
      count_documents_in_code_order(lists.documents_in_code_order, lists.passage_counts, lists.passage_offsets);
  InterruptPoll poll(kCommitMovesPerInterruptPoll);
  if (!commit_words(prepared, tables, poll) || !part.commit(poll)) return false;
  // The last look: a stop that came during the commit takes it back. After it only freeing what
  // is left of the batch (or its hand-off to the background thread) is left.
  if (interruption_requested()) return false;
  take_back.dismiss();
  // What is left of a stored batch (the husks of moved values, the tables that gave up their
  // nodes) is freed on this thread when that is quick, by the caller as it drops `prepared`: a
  // hand-off costs more than freeing a small batch.
  if (worth_freeing_in_background(prepared)) {
    release_in_background(std::move(prepared));
    release_in_background(std::move(copied_ids));
  }
  return true;
}

}  // namespace zir
