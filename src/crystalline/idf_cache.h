// IdfCache: the word statistics that recall reads, derived from a CrystallineIndex and kept up
// to date with it. It gives the word IDF and Soundex tables exactly as a refreshed copy of the
// index would have them, a dense numbering of the documents with pointers to their texts, word
// counts and embeddings, and posting lists built on first use per term. Recall reads these
// instead of copying the index and refreshing the copy, so the index itself is never changed by
// a query (its idf_dirty flag and its own tables stay as they are).
//
// Keeping up: the cache follows the index's change journal. A changed document gets its record
// again; words new to the vocabulary join their normalised word's group and the Soundex table;
// posting lists and the document sets of multi-word groups take in the documents that their
// word's set gained since they were last read (inverted-index sets only grow, in order) and the
// counts of re-indexed documents when they are next read. IDF values are not stored: a query's
// words get theirs from N and the live document frequency when the query needs them, so a new
// N costs nothing. The cache rebuilds from scratch only when it cannot follow: another index
// object, clear(), a change that names no document, or a journal that dropped unread entries.
//
// Pointers into the index are valid only until the index changes; sync() before every use.
//
// The cache is mutable state read from a shared borrow of the engine: that is sound because
// every call reaches the engine on a Python thread holding the interpreter lock and no method
// releases it, so two queries never run at once; recall scores on the calling thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/query_analysis.h"
#include "crystalline/trigram_sketch.h"

namespace zir {

// One document as recall sees it (numbers are positions in IdfCache::docs()). What the scoring
// loop reads for every candidate is kept apart (RecallDocHot, and the sketch), so that a pass
// over many candidates reads few bytes per document.
struct RecallDoc {
  static constexpr uint64_t kNoText = ~uint64_t{0};
  const std::string* id = nullptr;
  uint64_t lower_pos = kNoText;                        // position of its text in the index's store
  const WordCounts* counts = nullptr;                  // word counts; null: no entry
  const std::vector<float>* embedding = nullptr;       // null: none
  const std::vector<std::vector<float>>* passages = nullptr;  // null: none
};
struct RecallDocHot {
  uint32_t distinct_words = 0;  // size of the word counts, 0 without them
  bool has_text = false;        // get_document would give a text
  bool has_counts = false;      // the document has a word_counts_by_doc entry
};

// One entry of a term's posting list: a document of the term's inverted-index set and the
// term's count in that document's current word counts (0: the word came from an earlier text
// of the document, which the inverted index still remembers).
struct RecallPosting {
  uint32_t doc;
  uint32_t count;
};

class IdfCache {
 public:
  // Brings the cache up to date with `index`. The references that the accessors below give stay
  // valid until the next call of sync.
  void sync(const CrystallineIndex& index);

  // Starts the IDF table of one query (see cover). Called after sync, before the analysis.
  void begin_query();
  // Makes text_idf() hold the word's IDF when the refreshed table would have one; true when
  // that added an entry. Every word whose IDF a query reads must be covered first.
  bool cover(std::string_view word);

  // The word tables of the query analysis after the refresh recall would make.
  QueryWordTables word_tables() const { return {text_idf(), index_->inverted_index, *soundex_}; }
  // The IDF table: the covered words' entries of the refreshed table, or the whole table when
  // the index's own (clean) table is read.
  const StringMap<float>& text_idf() const { return live_ ? query_idf_ : *idf_; }

  const std::vector<RecallDoc>& docs() const { return docs_; }
  const std::vector<RecallDocHot>& hot() const { return hot_; }
  // Trigram sketch of each document's lower-cased text (empty without a text).
  const std::vector<TrigramSketch>& sketches() const { return sketches_; }
  // The lower-cased current text of a document (empty without a text).
  std::string_view lower_text(uint32_t doc) const;
  // Document numbers of index.doc_ids, entry by entry (repeats kept). Numbers follow the first
  // place of each id in doc_ids.
  const std::vector<uint32_t>& doc_order() const { return doc_order_; }
  // The posting list of a word of the inverted index, sorted by document number (null when the
  // word has none). Built on the first request, brought up to date on later ones.
  const std::vector<RecallPosting>* postings(std::string_view word);

  // The word number (inverted-index entry number) of a word of the index, if it has one.
  std::optional<uint32_t> word_number(std::string_view word) const { return index_->word_number(word); }

  // Times the cache was rebuilt from scratch, and brought up to date from the journal (for
  // tests and benchmarks).
  uint64_t rebuilds() const { return rebuilds_; }
  uint64_t updates() const { return updates_; }

 private:
  struct Key {
    uint64_t generation = 0;
    size_t doc_ids = 0;
    size_t texts = 0;
    size_t words = 0;
    bool idf_dirty = false;
    uint64_t num_docs = 0;
    bool operator==(const Key&) const = default;
  };
  // The vocabulary words (inverted-index entry numbers) that share one normalised word. With
  // more than one member, the union of their document sets is kept, taken in as they grow.
  struct WordGroup {
    std::vector<uint32_t> members;
    std::vector<size_t> seen;     // per member: documents of its set already in `docs`
    IntSet<uint32_t> docs;        // the index's document numbers (multi-member groups only)
  };
  struct PostingList {
    std::vector<RecallPosting> list;
    uint32_t entry = 0;           // inverted-index entry number of the word
    size_t seen = 0;              // documents of the word's set already in the list
    size_t refreshed = 0;         // entries of reindexed_ already applied
  };

  static Key key_of(const CrystallineIndex& index);
  void rebuild(const CrystallineIndex& index);
  // Takes in what the journal and the vocabulary hold beyond what the cache has seen; false
  // when it cannot (the caller then rebuilds).
  bool follow(const CrystallineIndex& index);
  void take_in_vocabulary();
  uint32_t doc_number(std::string_view id);
  // The cache's number of a document given by the index's number.
  uint32_t doc_number_of(uint32_t index_number);
  void fill_record(uint32_t number);
  size_t group_df(WordGroup& group);
  void bring_up_to_date(const std::string& word, PostingList& p);

  const CrystallineIndex* index_ = nullptr;
  std::optional<Key> key_;
  uint64_t epoch_ = 0;
  uint64_t journal_seq_ = 0;       // journal entries read
  uint64_t untracked_ = 0;         // untracked changes seen
  uint64_t rebuilds_ = 0;
  uint64_t updates_ = 0;

  // Where the tables come from: live_ (the index's tables are stale and would be refreshed)
  // computes IDF values per query from the groups; otherwise the index's own tables are read.
  bool live_ = false;
  const StringMap<float>* idf_ = nullptr;
  const StringMap<StringSet>* soundex_ = nullptr;

  // The refreshed tables, kept as the groups of normalised words and the Soundex table.
  size_t vocabulary_seen_ = 0;     // inverted-index entries taken in
  StringMap<uint32_t> group_of_;   // normalised word -> group number
  std::vector<WordGroup> groups_;
  StringMap<StringSet> soundex_live_;
  StringMap<float> query_idf_;     // the current query's covered words that have an IDF
  StringSet covered_;

  std::vector<RecallDoc> docs_;
  std::vector<RecallDocHot> hot_;
  std::vector<TrigramSketch> sketches_;
  StringMap<uint32_t> numbers_;                 // document id -> number
  std::vector<uint32_t> by_index_number_;       // the index's document number -> number + 1 (0: none yet)
  std::vector<uint32_t> doc_order_;
  StringMap<PostingList> postings_;
  std::vector<uint32_t> reindexed_;             // documents changed after they were numbered, in order
};

}  // namespace zir
