// The quantized side of the crystalline index: document batches, the quantizer, its settings,
// the statistics and the routed search (the route rules are shared with the hybrid engine).
#include <algorithm>

#include "common/background_release.h"
#include "common/interrupt.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/quantized_batch.h"
#include "crystalline/quantized_routes.h"
#include "crystalline/query_analysis.h"
#include "text/unicode.h"
#include "text/words.h"

namespace zir {

namespace {

// The crystalline index's own part of a batch: the quantized flag, the 16-view scale and the
// candidate limit.
class CrystallineBatchPart final : public BatchCommitPart {
 public:
  // The scale comes from the prepared batch's geometry: the batch's own 16-view scale when 16-view
  // codes are on, otherwise the scale the engine already had.
  CrystallineBatchPart(CrystallineIndex& ix, float scale) : ix_(ix), scale_(scale) {}
  bool before_commit() override { return true; }
  // The three fields are saved before they are overwritten, so take_back can restore them; nothing
  // here can fail or take long, so `poll` is never asked.
  bool commit(InterruptPoll& /*poll*/) override {
    saved_ = Saved{ix_.quantized, ix_.view16_scale, ix_.candidate_limit};
    ix_.quantized = true;
    ix_.view16_scale = scale_;
    // By the time this runs, store_batch has already appended the batch's ids to doc_ids, so the
    // limit covers the batch too: 100 documents plus a batch of 20 gives 120.
    ix_.candidate_limit = ix_.doc_ids.size();
    return true;
  }
  void take_back() noexcept override {
    // Without a saved state, commit never ran (the batch stopped or threw earlier), so there is
    // nothing to restore; the reset below makes a second call do nothing too.
    if (!saved_) return;
    ix_.quantized = saved_->quantized;
    ix_.view16_scale = saved_->view16_scale;
    ix_.candidate_limit = saved_->candidate_limit;
    saved_.reset();
  }

 private:
  struct Saved {
    bool quantized;
    float view16_scale;
    uint64_t candidate_limit;
  };
  CrystallineIndex& ix_;
  float scale_;
  std::optional<Saved> saved_;
};

}  // namespace

void CrystallineIndex::add_docs(const std::vector<std::string>& ids, std::span<const float> embeddings_flat,
                                std::span<const uint64_t> batch_passage_counts, std::span<const float> gammas,
                                const std::vector<std::vector<std::string>>& doc_words) {
  (void)gammas;  // accepted for the batch format, not used
  // The same table references go to both prepare_batch and store_batch, because store_batch needs
  // a batch prepared for exactly these tables.
  const BatchWordTables tables = quantized_word_tables();
  std::optional<PreparedBatch> prepared =
      prepare_batch(ids, doc_words, embeddings_flat, batch_passage_counts, corpus_mean, code_geometry(), code_stride,
                    codes, tables, static_cast<uint32_t>(doc_word_sets.size()));
  // When stopped, prepare_batch has already cut its codes off again and left the tables as they
  // were.
  if (!prepared) return;  // stopped: the batch adds nothing
  // quantized_doc_ids takes the ids, doc_ids a copy of them.
  const BatchDocLists lists{quantized_doc_ids, &doc_ids, passage_counts, passage_offsets, documents_in_code_order,
                            codes};
  CrystallineBatchPart part(*this, prepared->geometry.view16_scale);
  // A false return is ignored: the index stays as it was before the call, including the three
  // fields the part would have set.
  store_batch(std::move(*prepared), batch_passage_counts, tables, lists, part);
}

BatchWordTables CrystallineIndex::quantized_word_tables() {
  return {quantized_postings, vocabulary, soundex_index, doc_word_sets, doc_word_counts, doc_texts, doc_text_sketches};
}

std::vector<uint8_t> CrystallineIndex::quantize_embedding(std::span<const float> row) const {
  return quantize_row(row, corpus_mean, code_geometry());
}

void CrystallineIndex::set_corpus_mean(std::vector<float> mean) {
  corpus_mean = std::move(mean);
  dim = corpus_mean.size();
  // The code uses one bit per dimension, rounded up to whole bytes: dim 10 gives 2 bytes, so the
  // stride is 2 bytes, or 32 with 16 views.
  code_bytes = (dim + 7) / 8;
  code_stride = code_geometry().code_size();
}

void CrystallineIndex::set_view16(bool enabled, std::optional<float> scale) {
  view16_enabled = enabled;
  if (scale) view16_scale = *scale;
  // The stride follows the new setting from here on, but codes already stored keep the stride they
  // were written with.
  code_stride = code_geometry().code_size();
}

void CrystallineIndex::set_force_route(std::string_view route) { force_route = crystalline_route_from_name(route); }

CrystallineIndex::QuantizedStats CrystallineIndex::quantized_stats() const {
  QuantizedStats s;
  s.documents = doc_ids.size();
  for (uint64_t count : passage_counts) {
    // The total stops at UINT64_MAX instead of wrapping around when the counts overflow.
    if (__builtin_add_overflow(s.passages, count, &s.passages)) s.passages = UINT64_MAX;  // saturates
  }
  s.vocabulary = vocabulary.size();
  return s;
}

QuantizedCorpus CrystallineIndex::quantized_corpus() const {
  return QuantizedCorpus{quantized_doc_ids, codes,           passage_counts, passage_offsets, doc_word_sets,
                         doc_word_counts,   doc_texts,       idf,            code_bytes,      code_stride,
                         candidate_limit,   semantic_weight, lexical_weight, view16_enabled,
                         &quantized_postings, &doc_text_sketches, documents_in_code_order};
}

std::vector<SearchHit> CrystallineIndex::search_quantized(std::span<const float> query_embedding,
                                                          std::string_view query_text, uint64_t top_k) const {
  const std::string lowered = text::to_lower(query_text);
  const CrystallineQueryAnalysis analysis = analyze_query(lowered, QueryWordTables{idf, vocabulary, soundex_index});
  const CrystallineRoute route = force_route != CrystallineRoute::None ? force_route : analysis.route;
  const QuantizedCorpus corpus = quantized_corpus();
  // The lexical route returns before any quantizing, so the query embedding is never read on this
  // path.
  if (route == CrystallineRoute::PureLexical) return lexical_route(corpus, analysis.terms, top_k, kCrystallinePolicy);
  // The query code is made like a passage code: missing components count as 0, extra ones are
  // not coded.
  const std::vector<uint8_t> code = quantize_embedding(query_embedding);
  // maxd counts the bits of a single view, even when the code holds 16 views.
  const QueryCode q{code, 8.0 * static_cast<double>(code_bytes)};
  if (route == CrystallineRoute::PureSemantic) return semantic_route(corpus, q, top_k, kCrystallinePolicy);
  return full_hybrid_route(corpus, q, analysis.terms, lowered, query_text, top_k, kCrystallinePolicy);
}

}  // namespace zir
