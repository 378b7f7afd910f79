// CrystallineIndex: the whole state of the default back end. The text side (stored texts, kept
// lower-cased with what restores the original, the document-id registry, the token tree, the word index, IDF and
// Soundex tables, document and passage embeddings) and the quantized side (passage codes and
// per-document word tables) live side by side; this file declares every field and the
// operations of the text side. Query analysis, recall and the quantized search live elsewhere.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "common/search_hit.h"
#include "common/seeded_hash.h"
#include "crystalline/crystalline_route.h"
#include "crystalline/doc_id_set.h"
#include "crystalline/flat_string_map.h"
#include "crystalline/quantized_codes.h"
#include "crystalline/text_store.h"
#include "crystalline/token_art.h"
#include "crystalline/word_counts.h"
#include "text/unicode.h"
#include "tokenizer/tokenizer.h"

namespace zir {

struct BatchWordTables;

// Shared, read-only tokenizer of an index and all its copies (truncation and padding off).
using TokenizerHandle = std::shared_ptr<const tok::Tokenizer>;

// Defaults of the index fields that are part of behaviour.
inline constexpr uint32_t kMinTokenId = 1000;             // lower ids never become tokens
inline constexpr uint64_t kDefaultDim = 384;              // embedding dimension
inline constexpr uint64_t kDefaultCodeBytes = 48;         // bytes of one view of a code
inline constexpr uint64_t kDefaultCandidateLimit = 100;
inline constexpr float kDefaultView16Scale = 0.2f;
inline constexpr float kDefaultSemanticWeight = 0.6f;
inline constexpr float kDefaultLexicalWeight = 0.4f;

// The documents whose text-side state (text, word counts, tokens, embeddings) changed, in order,
// so that a cache derived from the index can bring itself up to date from what changed instead
// of rebuilding. Bounded: when it outgrows its limit the older half is dropped, and a reader
// that had not reached it rebuilds. Changes made without naming a document (store_text,
// load_idf) are only counted; clear() starts a new epoch.
struct ChangeJournal {
  uint64_t epoch = 0;                 // changes with clear(); readers of another epoch rebuild
  uint64_t first = 0;                 // sequence number of entries.front()
  std::vector<uint32_t> entries;      // numbers of the changed documents (see doc_name)
  uint64_t untracked = 0;             // changes that name no document
  uint64_t end() const { return first + entries.size(); }
};

// The word IDF of refresh_idf: ln((N + 1) / (df + 1)) + 1 in 32-bit floats, N the number of
// documents and df the document frequency of the (normalised) word.
inline float text_idf_value(uint64_t num_docs, size_t df) {
  const float n = static_cast<float>(num_docs);
  return std::log((n + 1.0f) / (static_cast<float>(df) + 1.0f)) + 1.0f;
}

// Result of streaming one document into the token side.
struct StreamIndexCounts {
  uint64_t chunks = 0;  // chunks tokenised
  uint64_t tokens = 0;  // distinct token ids recorded for the document
};

struct CrystallineIndex {
  // ---- text side ----------------------------------------------------------------------------
  TokenizerHandle tokenizer;                      // absent without a model tokenizer
  DocRegistry doc_id_registry;                    // doc number -> position in text_store
  TextStore text_store;                           // every stored text, append-only
  std::vector<std::string> doc_ids;               // documents in first-indexing order
  // doc number -> token ids its last indexing put in art. An empty bitmap is no entry; the list
  // only reaches the highest number that has recorded tokens (see token_bitmap).
  std::vector<Roaring> token_bitmaps_by_doc;
  StringMap<std::vector<float>> embeddings;       // doc id -> embedding (stored unchanged)
  StringMap<std::vector<std::vector<float>>> passage_embeddings;  // never an empty list
  // word -> numbers of the documents whose indexing met it; its words are the text side's
  // vocabulary (every word ever indexed)
  FlatStringMap<DocIdSet> inverted_index;
  StringMap<StringSet> text_soundex_index;        // Soundex code -> normalised words
  StringMap<float> text_idf;                      // normalised word -> IDF
  WordCountsTable word_counts_by_doc;             // doc number -> word number -> occurrences
  TokenArt art;                                   // token id -> numbers of the documents
  IntSet<uint32_t> excluded_token_ids = default_excluded_token_ids();

  // ---- quantized side -----------------------------------------------------------------------
  // The id of each quantized document, as its batch gave it (repeats kept): quantized document
  // k is entry k of this list and of every per-document list below. doc_ids also receives these
  // ids, but it numbers the text side's documents too, so the quantized search never reads it.
  std::vector<std::string> quantized_doc_ids;
  std::vector<uint8_t> codes;                     // passage codes, code_stride bytes each
  std::vector<float> corpus_mean = std::vector<float>(kDefaultDim, 0.0f);
  std::vector<uint64_t> passage_counts;           // passages per document
  std::vector<uint64_t> passage_offsets;          // number of each document's first passage code
  // Derived, per batch (count_documents_in_code_order): how many leading quantized documents have
  // one passage numbered by their document number. Whatever empties the passage lists or cuts
  // them back sets it back with them.
  uint64_t documents_in_code_order = 0;
  std::vector<StringSet> doc_word_sets;
  std::vector<StringMap<uint32_t>> doc_word_counts;
  std::vector<std::string> doc_texts;             // a document's words joined by single spaces
  StringMap<float> idf;                           // loaded IDF table, lower-cased words
  StringMap<StringSet> soundex_index;
  StringSet vocabulary;
  uint64_t num_docs = 0;                          // len(doc_ids) at the last index_document
  uint64_t dim = kDefaultDim;
  uint64_t code_bytes = kDefaultCodeBytes;
  uint64_t code_stride = kDefaultCodeBytes;
  uint64_t candidate_limit = kDefaultCandidateLimit;
  uint32_t min_token_id = kMinTokenId;
  float view16_scale = kDefaultView16Scale;
  float semantic_weight = kDefaultSemanticWeight;
  float lexical_weight = kDefaultLexicalWeight;
  bool idf_dirty = true;
  bool view16_enabled = false;
  bool quantized = false;
  CrystallineRoute force_route = CrystallineRoute::None;
  // Derived from doc_word_sets by add_docs: word -> numbers of the word sets holding it.
  QuantizedPostings quantized_postings;
  // Derived from doc_texts by add_docs: the trigram sketch of each text.
  std::vector<TrigramSketch> doc_text_sketches;

  // ---- derived state kept beside the fields above -------------------------------------------
  // Changes whenever the text side changes (indexing, streaming, embeddings, clear); a value
  // is never reused by another state of any index in the process, and a clone keeps its
  // source's value until either changes. Caches of derived tables (IDF) key on it.
  uint64_t generation = next_generation();
  // What changed, document by document, for caches that follow the index (see ChangeJournal).
  ChangeJournal changes{next_generation()};
  // Every document id the text side has met is given a dense number once (its entry number
  // here); the word index, the word counts and the change journal hold these numbers instead of
  // copies of the id.
  FlatStringSet doc_names;
  // Numbers of the documents whose current text is stored without its words in the word index
  // (stream_document); index_document takes a document out again. The literal searches narrow
  // their candidates through the word index and always keep these.
  Roaring docs_without_words;
  // Per number: whether doc_ids holds the id, for the "append unless present" rule without a
  // linear search. Entries that other code appends to doc_ids directly are absorbed on the next
  // test.
  std::vector<uint8_t> doc_listed;
  size_t doc_id_members_upto = 0;  // doc_ids[0, upto) are marked in doc_listed

  // ---- whole index --------------------------------------------------------------------------
  static CrystallineIndex create(TokenizerHandle tokenizer);
  CrystallineIndex() = default;
  explicit CrystallineIndex(TokenizerHandle tok) : tokenizer(std::move(tok)) {}
  CrystallineIndex(CrystallineIndex&&) noexcept = default;
  CrystallineIndex& operator=(CrystallineIndex&&) noexcept = default;
  CrystallineIndex& operator=(const CrystallineIndex&) = delete;

  // Empties the index, keeping its tokenizer and settings (excluded token ids, corpus mean and
  // code geometry, candidate limit, score weights); a forced route goes. Throws with the index
  // as it was.
  void clear();
  // A new index as clear() would leave this one; this one is only read.
  CrystallineIndex emptied() const;
  CrystallineIndex clone() const;

  // ---- tokens and words ---------------------------------------------------------------------
  std::vector<uint32_t> tokenize_document(std::string_view text) const;
  IntSet<uint32_t> query_token_ids(std::string_view text) const;
  std::vector<std::string> extract_words(std::string_view text) const;
  // Same as the two above on a text that is already lower-cased. Both stop early, with what they
  // have, when the interruption check says stop: a caller that stores the result asks the
  // check afterwards.
  std::vector<uint32_t> tokenize_lowered(std::string_view lowered) const;
  IntSet<uint32_t> query_token_ids_lowered(std::string_view lowered) const;

  // ---- documents ----------------------------------------------------------------------------
  uint64_t store_text(std::string_view text);
  std::optional<std::string> get_document(std::string_view doc_id) const;
  bool has_document(std::string_view doc_id) const;
  // Indexes (or re-indexes) a document; false when the interruption check stopped it, before
  // anything changed. The same as prepare_document then commit_document.
  bool index_document(std::string_view doc_id, std::string_view text);
  // What indexing computes from a text before its first change.
  struct PreparedDocument {
    TextStore::PreparedText text;         // the text as the store keeps it
    Roaring tokens;                       // the distinct token ids the index keeps
    FlatStringMap<uint32_t> word_counts;  // of the lower-cased text
  };
  // The work of indexing that grows with the text (lower-casing, tokenizing, counting words),
  // asking the interruption check as it goes; nothing when it said stop. The index is only read.
  std::optional<PreparedDocument> prepare_document(std::string_view text) const;
  // The rest of indexing: stores a prepared text under doc_id (taking its text and tokens). Its
  // words go into the word index first (the only step that grows with the text), asking the
  // interruption check as they go; a stop there, or at the last look after them, takes them back:
  // false, nothing changed. Inside an UninterruptedSection it always stores.
  bool commit_document(std::string_view doc_id, PreparedDocument&& prepared);
  // A document stored by stage_document: keep_documents makes a run of staged documents final,
  // take_back_document removes one again (the one staged last first), with the document numbers
  // its stage handed out, without allocating. Until then the document's earlier tokens stay in
  // the token tree beside its new ones.
  struct StagedDocument {
    uint32_t doc = 0;
    Roaring tokens;                       // the token ids of the new text
    bool with_words = true;               // indexed (false: streamed, its words left out)
    size_t words_before = 0;              // entries of inverted_index before
    // A document without word counts before (Counts::kAdded) is in no word's set: every set of
    // its words took it, and the undo finds them in its counts. Otherwise: the word numbers whose
    // sets the stage may have grown, with their sizes before.
    std::vector<std::pair<uint32_t, uint32_t>> set_sizes;
    std::vector<uint32_t> tokens_added;   // token ids whose pair with the document is new in art
    bool listed = false;                  // the id was appended to doc_ids
    bool stored = false;                  // the text was appended to text_store
    bool registered = false;              // doc_id_registry was assigned ...
    uint64_t position_before = DocRegistry::kNone;  // ... over this position
    enum class Counts : uint8_t { kUnchanged, kAdded, kReplaced } counts = Counts::kUnchanged;
    WordCounts counts_before;             // the replaced word counts
    size_t names_before = 0;              // entries of doc_names before
    size_t members_before = 0;            // doc_id_members_upto before
    size_t listed_size_before = 0;        // size of doc_listed before
  };
  // Stores a prepared text under doc_id, with its token ids and (for an indexed document) its
  // word counts; streamed documents pass none. The record `st` (a new one) takes the tokens and
  // what undoes the stage. Asks the interruption check between steps of the word index: false,
  // with the index as it was, when it said stop. Throws with the index as it was. Either way
  // `st` is left taken back.
  bool stage_document(StagedDocument& st, std::string_view doc_id, TextStore::PreparedText&& text, Roaring&& tokens,
                      const FlatStringMap<uint32_t>* counted);
  void take_back_document(StagedDocument& staged) noexcept;
  // Makes a run of staged documents final, as committing them one after another would: the
  // token-tree pairs of a document's earlier texts that its last text lacks go, and its token
  // list, word-less mark and change journal entry follow. Throws (before any change) only when
  // the room it needs cannot be made; the caller then takes the run back.
  void keep_documents(std::span<StagedDocument> run);
  // The token side of stream_index: stores the text, registers the id and records the token
  // ids of each chunk of at most chunk_size bytes (chunk ends moved back to a character
  // boundary). chunk_size must be positive. Nothing (and no change) when the interruption check
  // stopped it.
  std::optional<StreamIndexCounts> stream_document(std::string_view doc_id, std::string_view text,
                                                   uint64_t chunk_size);
  void set_doc_embedding(std::string_view doc_id, std::vector<float> embedding);
  void set_passage_embeddings(std::string_view doc_id, std::vector<std::vector<float>> passages);
  // Loads an IDF table (load_idf_table); false, with nothing loaded, when the interruption
  // check stopped it.
  bool load_idf(std::vector<std::string> words, std::vector<float> scores);

  // ---- word statistics ----------------------------------------------------------------------
  struct TextIdfTables {
    StringMap<float> text_idf;
    StringMap<StringSet> text_soundex_index;
  };
  // The word IDF and Soundex tables as refresh_idf would build them, without changing the index
  // (for callers that cache them by generation instead of copying the index).
  TextIdfTables build_text_idf_tables() const;
  void refresh_idf();

  // ---- literal searches ---------------------------------------------------------------------
  std::vector<SearchHit> search_exact(std::string_view query) const;
  std::vector<std::pair<std::string, uint64_t>> search_all_instances(std::string_view query) const;
  // (value, document id) pairs; top_k <= 0 sets no limit.
  std::vector<std::pair<std::string, std::string>> search_kv(std::string_view key, int32_t top_k) const;
  // (window, document id) of the first candidate containing the key.
  std::optional<std::pair<std::string, std::string>> recall_context(std::string_view key,
                                                                    uint64_t context_chars) const;

  // ---- quantized side (quantized_index.cpp) --------------------------------------------------
  // Appends one batch: every id (duplicates kept) to doc_ids and to quantized_doc_ids, the
  // passage counts with offsets continuing from the codes already stored, each document's
  // cleaned words, and the code of every row of dim floats (a shorter last row too), made on the
  // pool. With 16 views the batch sets view16_scale first. candidate_limit becomes the number of
  // doc_ids. Lists grow by their own lengths; nothing is checked here (callers with outside input
  // run check_document_batch first). With dim 0 no rows are cut and no code is stored. A batch
  // stopped by the interruption check at any of its questions (the last comes after the commit,
  // which is then taken back), or one that throws, adds nothing.
  void add_docs(const std::vector<std::string>& ids, std::span<const float> embeddings_flat,
                std::span<const uint64_t> batch_passage_counts, std::span<const float> gammas,
                const std::vector<std::vector<std::string>>& doc_words);
  // The code of one row under the current mean, dim, code_bytes and 16-view settings.
  std::vector<uint8_t> quantize_embedding(std::span<const float> row) const;
  void set_corpus_mean(std::vector<float> mean);
  void set_view16(bool enabled, std::optional<float> scale);
  // "PureLexical", "PureSemantic" or "FullHybrid" after trimming white space; else no route.
  void set_force_route(std::string_view route);
  struct QuantizedStats {
    uint64_t documents = 0;  // doc_ids, text side included
    uint64_t passages = 0;   // sum of passage_counts
    uint64_t vocabulary = 0;
  };
  QuantizedStats quantized_stats() const;
  // Up to top_k hits over the quantized corpus, highest score first, on the forced route or the
  // one the query analysis over idf, vocabulary and soundex_index suggests. Never fails.
  std::vector<SearchHit> search_quantized(std::span<const float> query_embedding, std::string_view query_text,
                                          uint64_t top_k) const;
  // The quantized tables as the shared route rules read them.
  QuantizedCorpus quantized_corpus() const;
  // The quantized word tables as a batch extends them.
  BatchWordTables quantized_word_tables();
  CodeGeometry code_geometry() const { return {dim, code_bytes, view16_enabled, view16_scale}; }

  static std::string soundex_code(std::string_view word);
  static IntSet<uint32_t> default_excluded_token_ids();
  static uint64_t next_generation();

  // A change of the text side that names no document: followers of the journal rebuild.
  void touch() {
    generation = next_generation();
    ++changes.untracked;
  }
  // A change of one document's text-side state, recorded in the journal.
  void note_change(std::string_view doc_id);

  // ---- document numbers ---------------------------------------------------------------------
  // The number of a document id, given one when it has none yet.
  uint32_t intern_doc(std::string_view doc_id);
  std::optional<uint32_t> doc_number(std::string_view doc_id) const;
  const std::string& doc_name(uint32_t number) const { return doc_names.at(number); }
  // The token ids that the document's last indexing put in art (nullptr when none).
  const Roaring* token_bitmap(std::string_view doc_id) const;
  // The word counts of a document's current text (nullptr without an entry).
  const WordCounts* word_counts(std::string_view doc_id) const;
  // Occurrences of a word in a document's current text (0 when none, or no entry).
  uint32_t word_count(std::string_view doc_id, std::string_view word) const;
  // Entry number of a word in inverted_index (its word number), if it has one.
  std::optional<uint32_t> word_number(std::string_view word) const;
  // The ids of the documents under a word of the word index, in set order (empty without one).
  std::vector<std::string> word_docs(std::string_view word) const;

  // Position of a document's current text in text_store, if registered and valid.
  std::optional<uint64_t> text_position(std::string_view doc_id) const;
  std::optional<uint64_t> text_position(uint32_t number) const;
  // The lower-cased form of a document's current text by document number, as stored (nullopt
  // when absent).
  std::optional<std::string_view> find_lowered(uint32_t number) const;
  // Whether doc_ids holds the id (absorbs entries appended directly to doc_ids first).
  bool holds_doc_id(std::string_view doc_id);
  // Appends the id to doc_ids unless it is there already.
  void push_doc_id_once(std::string_view doc_id);

 private:
  // Copies are only made through clone(), which says so at the call site.
  CrystallineIndex(const CrystallineIndex&) = default;
  void set_token_bitmap(uint32_t doc, Roaring&& bitmap);
  // Takes the document added last out of the sets of these words, those below words_before (the
  // sets of later words go whole).
  void take_back_word_sets(std::span<const WordCount> words, size_t words_before) noexcept;
  template <class Map>
  void put_doc_entry(Map& map, std::string_view doc_id, typename Map::mapped_type value);
  void note_change(uint32_t doc) noexcept;
};

}  // namespace zir
