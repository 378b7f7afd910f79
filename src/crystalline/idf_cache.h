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

#include <array>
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

// The byte trigrams of a text, hashed into 512 bits: a text can contain a needle only when its
// sketch holds every bit of the needle's sketch, so most substring tests that must fail are
// decided from one cache line, without reading the text. (On this benchmark corpus about 1.5%
// of the candidate texts pass the test for a query they do not contain.)
struct alignas(64) TrigramSketch {
  static constexpr size_t kWords = 8;
  std::array<uint64_t, kWords> bits{};

  static TrigramSketch of(std::string_view s);
  bool may_contain(const TrigramSketch& needle) const {
    uint64_t missing = 0;
    for (size_t i = 0; i < kWords; ++i) missing |= needle.bits[i] & ~bits[i];
    return missing == 0;
  }
};

// One document as recall sees it (numbers are positions in IdfCache::docs()). What the scoring
// loop reads for every candidate is kept apart (RecallDocHot, and the sketch), so that a pass
// over many candidates reads few bytes per document.
struct RecallDoc {
  const std::string* id = nullptr;
  std::string_view lower_text;                         // lower-cased current text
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
  // Brings the cache up to date with `index` (rebuilding when it changed since the last build).
  // The references that the accessors below give stay valid until the next call of sync.
  void sync(const CrystallineIndex& index);

  // The word tables of the query analysis after the refresh recall would make.
  QueryWordTables word_tables() const { return {*idf_, *vocabulary_, *soundex_}; }
  const StringMap<float>& text_idf() const { return *idf_; }

  const std::vector<RecallDoc>& docs() const { return docs_; }
  const std::vector<RecallDocHot>& hot() const { return hot_; }
  // Trigram sketch of each document's lower-cased text (empty without a text).
  const std::vector<TrigramSketch>& sketches() const { return sketches_; }
  // Document numbers of index.doc_ids, entry by entry (repeats kept). Numbers follow the first
  // place of each id in doc_ids.
  const std::vector<uint32_t>& doc_order();
  // The posting list of a word of the inverted index, sorted by document number (null when the
  // word has none). Built on the first request after a rebuild.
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
  std::vector<RecallDocHot> hot_;
  std::vector<TrigramSketch> sketches_;
  std::deque<std::string> owned_lower_;         // lowered texts the index did not hold (stable addresses)
  StringMap<uint32_t> numbers_;                 // document id -> number
  std::vector<uint32_t> doc_order_;
  bool doc_order_built_ = false;
  StringMap<std::vector<RecallPosting>> postings_;
};

}  // namespace zir
