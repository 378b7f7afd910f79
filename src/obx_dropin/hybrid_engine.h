// HybridEngine: the state of the back end "obx_dropin" (documents added in batches, their
// cleaned words and texts for the lexical side, one packed code per passage for the semantic
// side, a caller-loaded IDF table and the search settings), with its constructor, the batch
// operation, the IDF loader, the passage quantizer and the query analysis. The routed search
// lives in hybrid_search.cpp; the hyperdimensional part in hdc_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/search_hit.h"
#include "common/seeded_hash.h"
#include "crystalline/quantized_batch.h"
#include "crystalline/quantized_codes.h"
#include "obx_dropin/hdc_state.h"
#include "obx_dropin/hybrid_route.h"

namespace zir {

// Defaults of the record that are part of behaviour.
inline constexpr uint64_t kHybridDefaultCandidateLimit = 100;
inline constexpr float kHybridDefaultView16Scale = 0.2f;
inline constexpr float kHybridSemanticWeight = 0.6f;
inline constexpr float kHybridLexicalWeight = 0.4f;
// How many hits the search asks the base ranking for at most.
inline constexpr uint64_t kHybridBaseCap = 10000;

// The query analysis of the hybrid engine: the crystalline analysis's rules over the engine's
// own tables, its route written in the HybridRoute numbering.
struct QueryAnalysis {
  std::vector<std::string> words;  // query_words of the query, in order, repeats kept
  StringSet terms;                 // the terms to look for in document word sets
  float mean_idf = 0.0f;
  float oov_ratio = 0.0f;          // unknown words / words that are not numeric pass-keys
  bool has_numeric_key = false;
  HybridRoute route = HybridRoute::PureSemantic;
  bool expanded = false;           // some unknown word was replaced by spelling variants
};

struct HybridEngine {
  // Fields in the order of the record. A document's number is its position in doc_ids; every
  // per-document list is indexed by it. Lists of one batch are appended by their own lengths
  // (nothing is checked), so after an inconsistent batch the per-document lists can differ in
  // length; the searches treat a read past the end of one of them as an internal fault.
  std::vector<uint8_t> codes;                      // passage codes, code_stride bytes each
  std::vector<float> corpus_mean;                  // the thresholds of the quantizer
  std::vector<uint64_t> passage_counts;            // passages per document
  std::vector<uint64_t> passage_offsets;           // number of each document's first passage code
  // Derived, per batch (count_documents_in_code_order): how many leading documents have one
  // passage numbered by their document number. Whatever cuts the passage lists back sets it back
  // with them.
  uint64_t documents_in_code_order = 0;
  // word (3+ bytes) -> the numbers of the documents holding it, each once, ascending (documents
  // only ever arrive with numbers above all earlier ones)
  QuantizedPostings inverted_index;
  std::vector<StringSet> doc_word_sets;            // cleaned words of 3+ bytes
  std::vector<StringMap<uint32_t>> doc_word_counts;  // cleaned word (3+ bytes) -> occurrences
  std::vector<std::string> doc_texts;              // cleaned words joined by single blanks
  StringMap<StringSet> soundex_index;              // Soundex code -> indexed words
  StringSet vocabulary;                            // every indexed word of 3+ bytes
  StringMap<float> idf;                            // lower-cased word -> IDF (load_idf)
  std::vector<std::string> doc_ids;                // in the order added; repeats allowed
  std::optional<HdcState> hdc;                     // hyperdimensional part; absent until init_hdc
  uint64_t dim = 0;                                // components of one embedding
  uint64_t num_documents = 0;                      // always doc_ids.size()
  uint64_t code_bytes = 0;                         // bytes of one view: (dim + 7) / 8
  uint64_t code_stride = 0;                        // code_bytes, or 16 x code_bytes with 16-view on
  uint64_t candidate_limit = kHybridDefaultCandidateLimit;
  float view16_scale = kHybridDefaultView16Scale;
  float semantic_weight = kHybridSemanticWeight;
  float lexical_weight = kHybridLexicalWeight;
  bool view16_enabled = false;
  HybridRoute force_route = HybridRoute::None;
  HybridRoute last_route = HybridRoute::None;
  // Derived: whether inverted_index numbers documents exactly as doc_word_sets does (true until
  // a batch starts while the word sets and the ids differ in number), so that the routes may
  // read it as their postings.
  bool postings_match_word_sets = true;
  // Derived: the trigram sketch of each doc_texts entry, appended with it.
  std::vector<TrigramSketch> doc_text_sketches;

  static HybridEngine create(uint64_t dim, std::vector<float> corpus_mean);

  // Adds one document batch (ids, passage rows of dim floats laid end to end, passages per
  // document, gammas (unused), per-document words in text order). Prints the 16-view scale line
  // (when 16-view is on) and the passages line once the batch is kept. Reports no errors.
  // A batch stopped by the interruption check at any of its questions (the last comes after the
  // commit, which is then taken back), or one that throws, adds nothing (its entities included).
  void add_docs(const std::vector<std::string>& ids, const std::vector<float>& embeddings_flat,
                const std::vector<uint64_t>& batch_counts, const std::vector<float>& gammas,
                const std::vector<std::vector<std::string>>& doc_words);

  // Switches 16-view codes (and the scale, when given), sets the stride to match and prints the
  // 16-view line. Codes stored before are not recomputed.
  void set_view16(bool enabled, std::optional<float> scale);

  // Stores score i under lower-cased word i, for i below the shorter list's length
  // (load_idf_table); false, with nothing loaded, when the interruption check stopped it.
  bool load_idf(std::vector<std::string> words, std::vector<float> scores);

  // The code of one passage row under the current mean, dim and 16-view settings. Components
  // past the end of the row or of the mean count as 0.
  std::vector<uint8_t> quantize_embedding(std::span<const float> row) const;

  // The query code of the search: a single view of (q - m) / max(|q - m|, 1e-9) when 16-view is
  // off (an infinite component, or a norm that overflows, clears every bit), the 16-view passage
  // rule when it is on. Throws std::length_error when q or the mean holds fewer than dim values.
  std::vector<uint8_t> query_code(std::span<const float> query) const;

  QueryAnalysis analyze_query(std::string_view query) const;

  // A new, empty HdcState with the shared SSP hyperplanes, replacing any earlier one.
  void init_hdc();
  // The attribute vector of doc_id (HdcState::add_hdc_document); nothing without an HdcState.
  void add_hdc_document(std::string_view doc_id, std::span<const HdcAttribute> attributes);
  class BatchPart;  // the engine's part of a batch's commit (hybrid_engine.cpp)
  // The entities of a batch: each new document's first passage row becomes its OBX entity, when a
  // ready HdcState exists (the batch's documents `ids`; rows of dim floats, the last possibly
  // shorter), recorded in the entity index's run `run`. False when the interruption check
  // stopped it; add_docs then takes the run back.
  bool register_batch_entities(std::span<const std::string> ids, std::span<const float> embeddings_flat,
                               std::span<const uint64_t> batch_counts, EntityIndex::Undo& run);

  // The routed base ranking: records the route in last_route, prints the route's lines and
  // returns at most top_k hits, best first. Internal faults are thrown as exceptions.
  std::vector<SearchHit> search_base(std::string_view query_text, std::vector<float> query_embedding,
                                     uint64_t top_k);
  // The base ranking cut to `keep` hits (keep <= report_k), its route lines reporting the count
  // that a cut to report_k gives: the first hits of a longer ranking without building the rest.
  std::vector<SearchHit> ranked_search(std::string_view query_text, std::vector<float> query_embedding, uint64_t keep,
                                       uint64_t report_k);
  // The public search: the base ranking of min(num_documents, 10,000) hits, re-ranked when the
  // engine has a hyperdimensional part, cut to top_k.
  std::vector<SearchHit> search(std::string_view query_text, std::vector<float> query_embedding, uint64_t top_k);

  // The bits of one view: maxd of the distance rules.
  double max_distance() const { return static_cast<double>(code_bytes) * 8.0; }
  uint64_t total_passages() const;
  // The geometry the quantizer writes under the current settings.
  CodeGeometry geometry() const { return {dim, code_bytes, view16_enabled, view16_scale}; }
  // The tables as the shared quantized route rules read them.
  QuantizedCorpus corpus() const;
  // The word tables as a batch extends them.
  BatchWordTables word_tables();
};

// A 32-bit value with four digits after the point, as the 16-view lines print it.
std::string four_decimals(float v);

}  // namespace zir
