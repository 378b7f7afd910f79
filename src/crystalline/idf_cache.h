// IdfCache: the word statistics that recall reads, derived from a CrystallineIndex and kept
// until the index changes. It holds the word IDF and Soundex tables exactly as a refreshed copy
// of the index would have them, a dense numbering of the documents with pointers to their
// lowered texts, word counts and embeddings, and posting lists built on first use per term.
// Recall reads these instead of copying the index and refreshing the copy, so the index itself
// is never changed by a query (its idf_dirty flag and its own tables stay as they are).
//
// Validity: the cache is keyed on the index's generation counter (which changes with every
// change of the text side and is never reused) plus the sizes of the lists recall reads, and
// is rebuilt on the first use after a change, or when it is used with another index object. Its pointers into the index are valid only while
// that key holds; nothing here may be kept across a change of the index.
//
// The cache is mutable state read from a shared borrow of the engine: that is sound because
// every call reaches the engine on a Python thread holding the interpreter lock and no method
// releases it, so two queries never run at once; recall scores on the calling thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/query_analysis.h"

namespace zir {

// One document as recall sees it (numbers are positions in IdfCache::docs()).
struct RecallDoc {
  const std::string* id = nullptr;
  const std::string* lower_text = nullptr;             // lower-cased current text; null: no text
  const StringMap<uint32_t>* counts = nullptr;         // word counts; null: no entry
  const std::vector<float>* embedding = nullptr;       // null: none
  const std::vector<std::vector<float>>* passages = nullptr;  // null: none
  uint32_t distinct_words = 0;                         // counts->size(), 0 without counts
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
  // Brings the cache up to date with `index` (rebuilding when it changed since the last build).
  // The references that the accessors below give stay valid until the next call of sync.
  void sync(const CrystallineIndex& index);

  // The word tables of the query analysis after the refresh recall would make.
  QueryWordTables word_tables() const { return {*idf_, *vocabulary_, *soundex_}; }
  const StringMap<float>& text_idf() const { return *idf_; }

  const std::vector<RecallDoc>& docs() const { return docs_; }
  // Document numbers of index.doc_ids, entry by entry (repeats kept). Built on first request.
  const std::vector<uint32_t>& doc_order();
  // The posting list of a word of the inverted index (null when the word has none). Built on the
  // first request after a rebuild.
  const std::vector<RecallPosting>* postings(std::string_view word);

  // Times the tables were rebuilt (for tests and benchmarks).
  uint64_t rebuilds() const { return rebuilds_; }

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
  static Key key_of(const CrystallineIndex& index);
  void rebuild(const CrystallineIndex& index);
  uint32_t doc_number(std::string_view id);

  const CrystallineIndex* index_ = nullptr;
  std::optional<Key> key_;
  uint64_t rebuilds_ = 0;

  CrystallineIndex::TextIdfTables tables_;      // built tables (used when the refresh would run)
  const StringMap<float>* idf_ = nullptr;       // tables_ or the index's own
  const StringMap<StringSet>* soundex_ = nullptr;
  const StringSet* vocabulary_ = nullptr;

  std::vector<RecallDoc> docs_;
  std::deque<std::string> owned_lower_;         // lowered texts the index did not hold (stable addresses)
  StringMap<uint32_t> numbers_;                 // document id -> number
  std::vector<uint32_t> doc_order_;
  bool doc_order_built_ = false;
  StringMap<std::vector<RecallPosting>> postings_;
};

}  // namespace zir
