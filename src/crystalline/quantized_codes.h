// The quantized corpus rules that both the crystalline index and the hybrid engine apply to
// their own tables: the cleaning of a batch's document words, the 16-view scale of a batch, the
// quantizer of one embedding row (one view or sixteen views with graded offsets), and the code
// distances (whole code, view average, closest passage) against a query code.
//
// Every function reads the tables it is given (QuantizedCorpus, below) and a QuantizedPolicy
// value that says what a read outside those tables does:
//   - the crystalline index passes kCrystallinePolicy: a missing per-document entry stands for
//     "no data" as each rule says (passage count 1, first passage d, empty text, count 1, the
//     candidate skipped), and the views of a 16-view code that lie outside the code store add
//     nothing;
//   - the hybrid engine passes kHybridPolicy: such a read is an internal fault (a C++ exception,
//     std::out_of_range), and so is a 16-view code outside the code store, whether the document
//     has one passage or several; a single-view code outside the store has no distance (a
//     passage there is skipped); and the proximity boost rebuilds a missing document text from
//     the document's word set.
// The NaN order of the score sorts is part of the policy too (see quantized_routes.h).
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"
#include "crystalline/flat_string_map.h"
#include "crystalline/trigram_sketch.h"

namespace zir {

// ---- constants --------------------------------------------------------------------------------

inline constexpr uint64_t kQuantizedViews = 16;          // views of a 16-view code
inline constexpr float kView16DefaultScale = 0.2f;       // scale of a batch without a complete row
inline constexpr float kView16ScaleFloor = 0.05f;
inline constexpr float kView16ScaleCap = 0.5f;
inline constexpr size_t kMinIndexedWordBytes = 3;        // shorter cleaned words go into the text only
// The no-distance value: no code could be compared.
inline constexpr double kNoDistance = DBL_MAX;

// ---- policy -----------------------------------------------------------------------------------

// How a sort treats a score that is not a number.
enum class NanOrder : uint8_t {
  Last,         // after every number (a total order; NaNs keep their earlier order among themselves)
  EqualToAll,   // compares equal to every score in a stable sort
  Fault,        // the search fails with an internal fault
};

struct QuantizedPolicy {
  // A read past the end of a per-document list is an internal fault instead of "no data".
  bool missing_entry_faults = false;
  // A 16-view code (a view of it, or a passage) outside the code store is an internal fault
  // instead of adding nothing or being skipped.
  bool view_outside_store_faults = false;
  // The proximity boost takes a document's word set (joined by blanks, set order) when its text
  // entry is missing.
  bool proximity_text_from_word_set = false;
  NanOrder lexical_nan = NanOrder::Last;  // the PureLexical sort
  NanOrder rescore_nan = NanOrder::Last;  // the two sorts of the FullHybrid re-scoring
};

inline constexpr QuantizedPolicy kCrystallinePolicy{};
inline constexpr QuantizedPolicy kHybridPolicy{true, true, true, NanOrder::EqualToAll, NanOrder::Fault};

// ---- the tables the rules read ----------------------------------------------------------------

// Word -> the numbers of the word sets (entries of doc_word_sets) holding it, ascending. Derived
// from the word sets; an engine that keeps it lets the routes visit only the documents that
// hold a query term instead of looking every term up in every word set.
using QuantizedPostings = FlatStringMap<std::vector<uint32_t>>;

// One engine's quantized corpus, by reference. Document number d stands for entry d of
// reported_ids and of each per-document list; the searches number documents
// 0 .. reported_ids.size() - 1.
struct QuantizedCorpus {
  // The id each quantized document is reported under in hits, one per quantized document
  // (repeats allowed); hits name documents only through it.
  const std::vector<std::string>& reported_ids;
  const std::vector<uint8_t>& codes;                     // code_stride bytes per passage
  const std::vector<uint64_t>& passage_counts;
  const std::vector<uint64_t>& passage_offsets;
  const std::vector<StringSet>& doc_word_sets;
  const std::vector<StringMap<uint32_t>>& doc_word_counts;
  const std::vector<std::string>& doc_texts;
  const StringMap<float>& idf;                           // lower-cased word -> IDF
  uint64_t code_bytes = 0;                               // bytes of one view
  uint64_t code_stride = 0;                              // bytes of one stored passage code
  uint64_t candidate_limit = 0;
  float semantic_weight = 0.0f;
  float lexical_weight = 0.0f;
  bool view16_enabled = false;
  // Optional: postings exactly matching doc_word_sets (nullptr: every word set is looked up).
  const QuantizedPostings* postings = nullptr;
  // Optional: the trigram sketch of each doc_texts entry; read only while it has exactly one
  // entry per text (otherwise every text is searched).
  const std::vector<TrigramSketch>* text_sketches = nullptr;
  // Optional: how many leading documents are in code order (count_documents_in_code_order over
  // passage_counts and passage_offsets); their codes are read end to end from the store's start,
  // the others' through their passage offsets. 0 looks every code up.
  uint64_t documents_in_code_order = 0;
};

// A query code with the bit count of one view (maxd = 8 x code_bytes).
struct QueryCode {
  std::span<const uint8_t> code;
  double maxd = 0.0;
};

// ---- batches ----------------------------------------------------------------------------------

// One document's word list cleaned: each word lower-cased and stripped of trailing ASCII
// punctuation; `text` joins every cleaned word by one blank (empty ones too), `set` and
// `counts` hold those longer than 2 bytes.
struct CleanedDocWords {
  std::string text;
  StringSet set;
  StringMap<uint32_t> counts;
};
CleanedDocWords clean_doc_words(const std::vector<std::string>& words);

// The 16-view scale of a batch: 0.2 without a complete row of dim floats (or with an empty mean
// or dim 0); else twice the upper median of |x_j - m_j| over the complete rows (m_j = 0 past the
// mean's end), raised to at least 0.05, then lowered to at most 0.5. A NaN difference sorts
// after every number; a NaN median gives 0.05.
float view16_scale_of_batch(std::span<const float> embeddings_flat, std::span<const float> corpus_mean,
                            uint64_t dim);

// The code geometry a quantizer writes.
struct CodeGeometry {
  uint64_t dim = 0;
  uint64_t code_bytes = 0;
  bool view16 = false;
  float view16_scale = kView16DefaultScale;
  uint64_t code_size() const { return view16 ? kQuantizedViews * code_bytes : code_bytes; }
};

// Writes the code of one row into out (geometry.code_size() bytes). Components past the row's
// end or the mean's end count as 0; components from dim on are not coded, nor bits whose byte
// would lie at or past code_bytes. Single view: bit j is r_j > m_j. 16 views: in view v, bit j
// is (r_j - m_j) + (v / 15 - 0.5) x scale > 0, all in 32-bit floats. NaN gives 0 bits.
void quantize_row(std::span<const float> row, std::span<const float> mean, const CodeGeometry& geometry,
                  uint8_t* out);
std::vector<uint8_t> quantize_row(std::span<const float> row, std::span<const float> mean,
                                  const CodeGeometry& geometry);

// ---- distances --------------------------------------------------------------------------------

// (document number, distance): a Hamming distance in bits, a view-averaged distance scaled to
// bits, or kNoDistance.
struct CodeDistance {
  uint64_t doc = 0;
  double distance = kNoDistance;
};

// Similarity of a distance: max(1 - distance / maxd, 0); 0 for kNoDistance and when maxd is 0
// (a code of no bits says nothing).
inline double code_similarity(double distance, double maxd) {
  if (!(maxd > 0.0)) return 0.0;
  const double s = 1.0 - distance / maxd;
  return s > 0.0 ? s : 0.0;
}

// Where document d's passage codes are: its passage count and the number of its first passage
// code (entries d of passage_counts and passage_offsets). Every rule below finds a document's
// codes through these entries, never through its document number: the two differ as soon as an
// earlier document has 0 or several passages. A document without a count or offset entry has
// one passage numbered d (crystalline) or faults (hybrid).
struct DocumentPassages {
  uint64_t count = 0;
  uint64_t first = 0;
};
DocumentPassages document_passages(const QuantizedCorpus& c, uint64_t d, const QuantizedPolicy& p);

// The number of leading documents d that each have a count and an offset entry, one passage, and
// first passage number d: their codes lie end to end in document order from the store's start.
// Lists only grow by batches, so an engine learns it once per batch: `known` is the value before
// the batch was appended to the lists, and only the documents after those are looked at (a
// batch after one out of order looks at one document).
uint64_t count_documents_in_code_order(uint64_t known, std::span<const uint64_t> passage_counts,
                                       std::span<const uint64_t> passage_offsets);

// Throws the internal fault of a per-document list without an entry for document d (`what`
// names the list), as the hybrid policy's missing_entry_faults asks.
[[noreturn]] void missing_entry(const char* what, uint64_t d);

// Throws the internal fault of a 16-view code outside the code store (std::out_of_range), as
// the hybrid policy's view_outside_store_faults asks.
[[noreturn]] void view16_outside_store();

// The first passage code of document d as one whole code: its Hamming distance to the query code
// when the code lies inside the store and code_stride equals the query code's length;
// otherwise, and for a document without passages, kNoDistance.
CodeDistance code_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d, const QuantizedPolicy& p);
// The view-averaged distance of the 16-view code at byte `offset`:
// (1 - sum_v max(1 - h_v / maxd, 0) / 16) x maxd over the views inside both the store and the
// query code (the others add nothing, or fault under view_outside_store_faults).
double view16_distance_at(const QuantizedCorpus& c, const QueryCode& q, uint64_t offset, const QuantizedPolicy& p);
// view16_distance_at the first passage code of document d; kNoDistance without passages.
CodeDistance holographic_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d, const QuantizedPolicy& p);
// The smallest distance over the passages of document d (view average with 16 views, else
// whole codes of the query code's length); a count of 0 or no passage compared gives
// kNoDistance. A passage outside the store is skipped, except with 16 views under
// view_outside_store_faults, where it faults as a single 16-view code outside the store does.
CodeDistance passage_maxsim_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d,
                                     const QuantizedPolicy& p);

}  // namespace zir
