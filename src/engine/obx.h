// Bodies of the OBX methods (readiness, entity registration, recall, count, packed export and
// import) and of the two hyperdimensional hybrid methods (init_hybrid_hdc,
// add_hybrid_hdc_document). They act on the engine's optional hybrid engine under either back
// end; only ensure_obx_ready and obx_import_packed create what is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/search_hit.h"
#include "engine/zir_engine.h"
#include "obx_dropin/hdc_state.h"

namespace zir {

// Creates the hybrid engine (384 dimensions, zero mean) when missing, then its HdcState when
// missing or not ready; a ready state and its entities are left alone.
void ensure_obx_ready(ZirEngine& engine);
// Nothing unless a hybrid engine with an HdcState exists.
void obx_register_entity(ZirEngine& engine, const std::string& doc_id, const std::vector<float>& embedding);
void obx_register_entities_batch(ZirEngine& engine, const std::vector<std::string>& doc_ids,
                                 const std::vector<float>& embeddings_flat);
std::vector<SearchHit> obx_recall_top_k(const ZirEngine& engine, const std::vector<float>& query_embedding,
                                        uint64_t top_k, float threshold);
uint64_t obx_entity_count(const ZirEngine& engine);
std::vector<PackedEntity> obx_export_packed(const ZirEngine& engine);
// The entries are already converted in full: creates what is missing, then stores each vector.
// Stopped by the interruption check, it stores nothing and takes back what it created.
void obx_import_packed(ZirEngine& engine, const std::vector<PackedEntity>& entities);

// A new, empty HdcState on the existing hybrid engine, also when a ready one exists.
void init_hybrid_hdc(ZirEngine& engine);
// The attribute vector of doc_id, when a hybrid engine with an HdcState exists.
void add_hybrid_hdc_document(ZirEngine& engine, const std::string& doc_id, const std::vector<HdcAttribute>& attributes);

}  // namespace zir
