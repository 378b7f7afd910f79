// Python methods of the OBX entity index (ensure_obx_ready, obx_register_entity,
// obx_register_entities_batch, obx_recall_top_k, obx_entity_count, obx_export_packed,
// obx_import_packed) and the hyperdimensional hybrid methods init_hybrid_hdc and
// add_hybrid_hdc_document. Packed vectors leave as (str, list of ints) tuples and come back as
// any sequence of (str, bytes-like or int sequence) tuples, converted in full before the body runs.
#include "binding/method_registry.h"

#include "engine/obx.h"

namespace zir::binding {

namespace {

using PackedPairs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The empty argument list means the Python method takes no arguments. The Exclusive borrow and
// non-const engine reference let the call create engine state, so it never overlaps the
// Shared-borrow readers below.
const MethodRegistration ensure_obx_ready_method{
    "ensure_obx_ready", Borrow::Exclusive, {},
    "Ensure the hybrid engine + HDC/SSP is initialized for OBX recall.\n"
    "Call this before obx_register_entity if the hybrid engine hasn't been created yet.\n"
    "Safe to call multiple times -- only initializes SSP projection once.",
    [](ZirEngine& engine) { ensure_obx_ready(engine); }};

// The arg() list binds in order to the lambda's parameters: doc_id to the string and embedding to
// the float vector. The engine call decides the dimension check and the projection.
const MethodRegistration obx_register_entity_method{
    "obx_register_entity", Borrow::Exclusive, {arg("doc_id"), arg("embedding")},
    "Register a solution entity by ID + 384-dim ZIR embedding.\n"
    "Projects into 10K-bit hyperspace via SSP random hyperplane projection.",
    [](ZirEngine& engine, const std::string& doc_id, const std::vector<float>& embedding) {
      obx_register_entity(engine, doc_id, embedding);
    }};

// embeddings_flat is one flat float list, not a list of vectors. How it is split among doc_ids,
// and what a length mismatch does, is left to obx_register_entities_batch.
const MethodRegistration obx_register_entities_batch_method{
    "obx_register_entities_batch", Borrow::Exclusive, {arg("doc_ids"), arg("embeddings_flat")},
    "Batch register multiple entities at once.",
    [](ZirEngine& engine, const std::vector<std::string>& doc_ids, const std::vector<float>& embeddings_flat) {
      obx_register_entities_batch(engine, doc_ids, embeddings_flat);
    }};

// Shared borrow with a const engine, so recall can overlap other readers but not the Exclusive
// registration or import methods. top_k and threshold pass unchanged to the engine.
const MethodRegistration obx_recall_top_k_method{
    "obx_recall_top_k", Borrow::Shared, {arg("query_embedding"), arg("top_k"), arg("threshold")},
    "Pure OBX recall: find top-K entities by Hamming similarity on 10K-bit vectors.\n"
    "No lexical mixing, no cosine \u2014 pure binary hyperspace Hamming distance.",
    [](const ZirEngine& engine, const std::vector<float>& query_embedding, uint64_t top_k, float threshold) {
      return obx_recall_top_k(engine, query_embedding, top_k, threshold);
    }};

const MethodRegistration obx_entity_count_method{
    "obx_entity_count", Borrow::Shared, {}, "Get number of registered OBX entities.",
    [](const ZirEngine& engine) { return obx_entity_count(engine); }};

// Reshapes the engine's PackedEntity records into (id, bytes) pairs, the form the result converter
// turns into Python tuples.
const MethodRegistration obx_export_packed_method{
    "obx_export_packed", Borrow::Shared, {},
    "Export all OBX entities as packed 10K-bit bytes (the index itself).\n"
    "Returns a list of (doc_id, packed_bytes). File format for .vesk persistence.",
    [](const ZirEngine& engine) {
      std::vector<PackedEntity> packed = obx_export_packed(engine);
      PackedPairs out;
      out.reserve(packed.size());
      // Each id and byte vector is moved out rather than copied. packed is a local that is
      // discarded right after, and the reserve above avoids regrowth for a large index.
      for (PackedEntity& p : packed) out.emplace_back(std::move(p.doc_id), std::move(p.bytes));
      return out;
    }};

// entities is taken by value so the body can move its strings and byte vectors into PackedEntity
// records instead of copying them.
const MethodRegistration obx_import_packed_method{
    "obx_import_packed", Borrow::Exclusive, {arg("entities")},
    "Import pre-projected OBX entities from packed bytes \u2014 no re-projection.\n"
    "This is the load path: packed bytes go directly into the bit-vector index.",
    [](ZirEngine& engine, PackedPairs entities) {
      std::vector<PackedEntity> packed;
      packed.reserve(entities.size());
      // The binding is by reference into the by-value vector, so after this loop every pair in
      // entities holds moved-from members.
      for (auto& [id, bytes] : entities) packed.push_back({std::move(id), std::move(bytes)});
      obx_import_packed(engine, packed);
      // One vector per entity, and the emptied pairs: freed off this thread, like large argument
      // lists (see the frame).
      if (packed.size() >= kArgumentItemsFreedInBackground) {
        // Both containers go into one pair, so a single background release owns them. Below the
        // threshold they are destroyed here when the lambda returns.
        release_in_background(std::make_pair(std::move(packed), std::move(entities)));
      }
    }};

const MethodRegistration init_hybrid_hdc_method{
    "init_hybrid_hdc", Borrow::Exclusive, {}, "Part 7: Initialize HDC in hybrid engine.",
    [](ZirEngine& engine) { init_hybrid_hdc(engine); }};

// attributes arrives as a vector of string pairs and is passed unchanged to the engine.
const MethodRegistration add_hybrid_hdc_document_method{
    "add_hybrid_hdc_document", Borrow::Exclusive, {arg("doc_id"), arg("attributes")},
    "Part 7: Add one HDC document to hybrid engine.",
    [](ZirEngine& engine, const std::string& doc_id, const std::vector<std::pair<std::string, std::string>>& attributes) {
      add_hybrid_hdc_document(engine, doc_id, attributes);
    }};

}  // namespace

}  // namespace zir::binding
