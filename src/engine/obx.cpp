// OBX method bodies over the hybrid engine's HdcState.
#include "engine/obx.h"

#include "common/undo_guard.h"

namespace zir {

namespace {

// This is the dimension, and a zero vector of that length the mean, used only when
// ensure_hybrid_engine has to create the engine.
constexpr uint64_t kObxEngineDim = 384;  // the hybrid engine that the OBX methods create

// The result is null when either the hybrid engine or its HdcState is missing. The callers below
// treat that as "do nothing" or as an empty result.
HdcState* hdc_of(ZirEngine& engine) {
  if (!engine.hybrid_engine || !engine.hybrid_engine->hdc) return nullptr;
  return &*engine.hybrid_engine->hdc;
}

const HdcState* hdc_of(const ZirEngine& engine) {
  if (!engine.hybrid_engine || !engine.hybrid_engine->hdc) return nullptr;
  return &*engine.hybrid_engine->hdc;
}

void ensure_hybrid_engine(ZirEngine& engine) {
  if (!engine.hybrid_engine)
    engine.hybrid_engine = HybridEngine::create(kObxEngineDim, std::vector<float>(kObxEngineDim, 0.0f));
}

}  // namespace

// A state that exists but is not yet ssp_ready is replaced by init_hdc. A ready state keeps its
// entities.
void ensure_obx_ready(ZirEngine& engine) {
  ensure_hybrid_engine(engine);
  HybridEngine& hybrid = *engine.hybrid_engine;
  if (!hybrid.hdc || !hybrid.hdc->ssp_ready) hybrid.init_hdc();
}

void obx_register_entity(ZirEngine& engine, const std::string& doc_id, const std::vector<float>& embedding) {
  if (HdcState* hdc = hdc_of(engine)) hdc->register_entity(doc_id, embedding);
}

void obx_register_entities_batch(ZirEngine& engine, const std::vector<std::string>& doc_ids,
                                 const std::vector<float>& embeddings_flat) {
  if (HdcState* hdc = hdc_of(engine)) hdc->register_entities_batch(doc_ids, embeddings_flat);
}

std::vector<SearchHit> obx_recall_top_k(const ZirEngine& engine, const std::vector<float>& query_embedding,
                                        uint64_t top_k, float threshold) {
  const HdcState* hdc = hdc_of(engine);
  if (hdc == nullptr) return {};
  return hdc->recall_top_k(query_embedding, top_k, threshold);
}

uint64_t obx_entity_count(const ZirEngine& engine) {
  const HdcState* hdc = hdc_of(engine);
  return hdc == nullptr ? 0 : hdc->entities.size();
}

std::vector<PackedEntity> obx_export_packed(const ZirEngine& engine) {
  const HdcState* hdc = hdc_of(engine);
  return hdc == nullptr ? std::vector<PackedEntity>{} : hdc->export_packed();
}

// The two flags must be captured before ensure_hybrid_engine runs. The guard fires on scope exit
// unless import_packed returns true. That covers a stop and any exception. It removes only what
// this call created: the whole engine, or just its HdcState on an engine that already existed.
void obx_import_packed(ZirEngine& engine, const std::vector<PackedEntity>& entities) {
  const bool had_engine = static_cast<bool>(engine.hybrid_engine);
  const bool had_hdc = had_engine && engine.hybrid_engine->hdc;
  // Stopped or failed: the engine and its hyperdimensional part go too when this call made them.
  UndoUnlessDismissed take_back([&] {
    if (!had_engine) {
      engine.hybrid_engine.reset();
    } else if (!had_hdc) {
      engine.hybrid_engine->hdc.reset();
    }
  });
  ensure_hybrid_engine(engine);
  HybridEngine& hybrid = *engine.hybrid_engine;
  if (!hybrid.hdc) hybrid.init_hdc();
  if (hybrid.hdc->import_packed(entities)) take_back.dismiss();
}

// Unlike ensure_obx_ready, this creates no engine. Without a hybrid engine the call does nothing.
void init_hybrid_hdc(ZirEngine& engine) {
  if (engine.hybrid_engine) engine.hybrid_engine->init_hdc();
}

void add_hybrid_hdc_document(ZirEngine& engine, const std::string& doc_id, const std::vector<HdcAttribute>& attributes) {
  if (engine.hybrid_engine) engine.hybrid_engine->add_hdc_document(doc_id, attributes);
}

}  // namespace zir
