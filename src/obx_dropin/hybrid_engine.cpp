// HybridEngine construction, document batches, the IDF loader, the quantizers and the query
// analysis. The routed search is in hybrid_search.cpp.
#include "obx_dropin/hybrid_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/background_release.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "crystalline/idf_table.h"
#include "crystalline/quantized_batch.h"
#include "crystalline/query_analysis.h"
#include "text/unicode.h"
#include "text/words.h"

namespace zir {

namespace {

// Norm floor of the single-view query code.
constexpr float kQueryNormFloor = 1e-9f;

}  // namespace

std::string four_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  return buf;
}

HybridEngine HybridEngine::create(uint64_t dim, std::vector<float> corpus_mean) {
  HybridEngine e;
  e.corpus_mean = std::move(corpus_mean);
  e.dim = dim;
  e.code_bytes = dim / 8 + (dim % 8 != 0 ? 1 : 0);  // (dim + 7) / 8 without overflow
  e.code_stride = e.code_bytes;
  return e;
}

uint64_t HybridEngine::total_passages() const {
  uint64_t total = 0;
  for (uint64_t c : passage_counts) total += c;
  return total;
}

std::vector<uint8_t> HybridEngine::quantize_embedding(std::span<const float> row) const {
  return quantize_row(row, corpus_mean, geometry());
}

QuantizedCorpus HybridEngine::corpus() const {
  return QuantizedCorpus{doc_ids,         codes,           passage_counts, passage_offsets, doc_word_sets,
                         doc_word_counts, doc_texts,       idf,            code_bytes,      code_stride,
                         candidate_limit, semantic_weight, lexical_weight, view16_enabled,
                         postings_match_word_sets ? &inverted_index : nullptr, &doc_text_sketches,
                         documents_in_code_order};
}

std::vector<uint8_t> HybridEngine::query_code(std::span<const float> query) const {
  if (query.size() < dim) {
    throw std::length_error("hybrid search: the query embedding holds " + std::to_string(query.size()) +
                            " values, fewer than the engine's dim " + std::to_string(dim));
  }
  if (corpus_mean.size() < dim) {
    throw std::length_error("hybrid search: the corpus mean holds " + std::to_string(corpus_mean.size()) +
                            " values, fewer than the engine's dim " + std::to_string(dim));
  }
  if (view16_enabled) return quantize_embedding(query);
  std::vector<float> c(dim);
  float sum = 0.0f;
  for (uint64_t j = 0; j < dim; ++j) {
    c[j] = query[j] - corpus_mean[j];
    sum += c[j] * c[j];
  }
  const float norm = std::max(std::sqrt(sum), kQueryNormFloor);
  std::vector<uint8_t> code(code_bytes, 0);
  for (uint64_t j = 0; j < dim; ++j) {
    if (c[j] / norm > 0.0f) code[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
  }
  return code;
}

// The hybrid engine's own part of a batch: the entities of its documents (each new document's
// first passage row), the document count, the postings flag, the candidate limit and the 16-view
// scale.
class HybridEngine::BatchPart final : public BatchCommitPart {
 public:
  BatchPart(HybridEngine& e, std::span<const std::string> ids, std::span<const float> embeddings_flat,
            std::span<const uint64_t> batch_counts, float scale)
      : e_(e), ids_(ids), embeddings_flat_(embeddings_flat), batch_counts_(batch_counts), scale_(scale) {}

  bool before_commit() override {
    sets_matched_ids_ = e_.doc_word_sets.size() == e_.num_documents;
    if (e_.hdc) {
      entity_run_ = e_.hdc->entities.start_undo();
      if (!e_.register_batch_entities(ids_, embeddings_flat_, batch_counts_, *entity_run_)) return false;
      e_.hdc->entities.reserve_to_keep(*entity_run_);
    }
    // The batch's lines are made before the commit (making them can fail) and printed once the
    // batch is kept (printing cannot fail): a batch taken back prints nothing.
    if (e_.view16_enabled) scale_line_ = "📐 Holographic 16-view scale (computed): " + four_decimals(scale_);
    uint64_t batch_passages = 0;
    for (uint64_t count : batch_counts_) batch_passages += count;
    passages_line_ = "📊 " + std::to_string(batch_passages) + " quantized passages ready for max-passage velocity";
    return true;
  }
  // Prints the lines of a kept batch.
  void log_kept_batch() const noexcept {
    if (!scale_line_.empty()) log_line(scale_line_);
    log_line(passages_line_);
  }
  bool commit(InterruptPoll& poll) override {
    saved_ = Saved{e_.num_documents, e_.candidate_limit, e_.view16_scale, e_.postings_match_word_sets};
    // Word sets are numbered like the ids; once a batch starts while the two lists differ in
    // number, the postings no longer match the word sets.
    if (!sets_matched_ids_) e_.postings_match_word_sets = false;
    e_.num_documents += ids_.size();
    e_.candidate_limit = e_.num_documents;
    if (e_.view16_enabled) e_.view16_scale = scale_;
    return !entity_run_ || e_.hdc->entities.keep_run(*entity_run_, poll);
  }
  void take_back() noexcept override {
    if (entity_run_) e_.hdc->entities.undo(*entity_run_);
    entity_run_.reset();
    if (!saved_) return;
    e_.num_documents = saved_->num_documents;
    e_.candidate_limit = saved_->candidate_limit;
    e_.view16_scale = saved_->view16_scale;
    e_.postings_match_word_sets = saved_->postings_match_word_sets;
    saved_.reset();
  }

 private:
  struct Saved {
    uint64_t num_documents;
    uint64_t candidate_limit;
    float view16_scale;
    bool postings_match_word_sets;
  };
  HybridEngine& e_;
  std::span<const std::string> ids_;
  std::span<const float> embeddings_flat_;
  std::span<const uint64_t> batch_counts_;
  float scale_;
  bool sets_matched_ids_ = true;
  std::optional<EntityIndex::Undo> entity_run_;
  std::optional<Saved> saved_;
  std::string scale_line_;     // empty without 16 views
  std::string passages_line_;
};

void HybridEngine::add_docs(const std::vector<std::string>& ids, const std::vector<float>& embeddings_flat,
                            const std::vector<uint64_t>& batch_counts, const std::vector<float>& /*gammas: not used*/,
                            const std::vector<std::vector<std::string>>& doc_words) {
  const BatchWordTables tables = word_tables();
  std::optional<PreparedBatch> prepared = prepare_batch(ids, doc_words, embeddings_flat, batch_counts, corpus_mean,
                                                        geometry(), code_stride, codes, tables,
                                                        static_cast<uint32_t>(num_documents));
  if (!prepared) return;  // stopped: the batch adds nothing
  BatchPart part(*this, ids, embeddings_flat, batch_counts, prepared->geometry.view16_scale);
  const BatchDocLists lists{doc_ids, nullptr, passage_counts, passage_offsets, documents_in_code_order, codes};
  if (store_batch(std::move(*prepared), batch_counts, tables, lists, part)) part.log_kept_batch();
}

BatchWordTables HybridEngine::word_tables() {
  return {inverted_index, vocabulary, soundex_index, doc_word_sets, doc_word_counts, doc_texts, doc_text_sketches};
}

void HybridEngine::set_view16(bool enabled, std::optional<float> scale) {
  // The line is built before the settings change: building it allocates.
  const float new_scale = scale.value_or(view16_scale);
  const std::string line = std::string("📐 Holographic 16-view ") + (enabled ? "enabled" : "disabled") +
                           " (scale = " + four_decimals(new_scale) + ")";
  view16_enabled = enabled;
  view16_scale = new_scale;
  code_stride = geometry().code_size();
  log_line(line);
}

bool HybridEngine::load_idf(std::vector<std::string> words, std::vector<float> scores) {
  return load_idf_table(idf, words, scores);
}

QueryAnalysis HybridEngine::analyze_query(std::string_view query) const {
  CrystallineQueryAnalysis a = zir::analyze_query(query, QueryWordTables{idf, vocabulary, soundex_index});
  QueryAnalysis out;
  out.words = std::move(a.words);
  out.terms = std::move(a.terms);
  out.mean_idf = a.mean_idf;
  out.oov_ratio = a.oov_ratio;
  out.has_numeric_key = a.has_numeric_key;
  out.route = hybrid_route_of(a.route);
  out.expanded = a.expanded;
  return out;
}

}  // namespace zir
