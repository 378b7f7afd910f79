// HdcState: the hyperdimensional part of the hybrid engine. It holds the SSP projection (shared
// hyperplanes), the item memory of random word/attribute vectors, the attribute documents, and
// the OBX entity index (document id -> projected or imported vector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hypervector.h"
#include "common/search_hit.h"
#include "common/seeded_hash.h"
#include "obx_dropin/entity_index.h"
#include "obx_dropin/ssp_hyperplanes.h"

namespace zir {

// One attribute of an attribute document: (key, value).
using HdcAttribute = std::pair<std::string, std::string>;

// One exported OBX vector: the id and the vector's storage words as little-endian bytes.
struct PackedEntity {
  std::string doc_id;
  std::vector<uint8_t> bytes;
};

struct HdcState {
  StringMap<Hypervector> item_memory;   // word or attribute string -> its random vector
  StringMap<Hypervector> doc_vectors;   // document id -> majority of its bound attribute pairs
  const SspHyperplanes* hyperplanes = nullptr;  // the process-wide planes; null = absent
  EntityIndex entities;                 // the OBX entity index
  bool ssp_ready = false;               // set together with hyperplanes

  // A new state with empty maps, the hyperplanes and ssp_ready set (what init_hdc installs).
  static HdcState create();

  // The SSP projection of an embedding (its first min(384, size) components); nothing without
  // hyperplanes.
  std::optional<Hypervector> project(std::span<const float> embedding) const;

  // Projects the embedding and stores it under id, replacing an earlier entity; nothing
  // without hyperplanes.
  void register_entity(std::string_view doc_id, std::span<const float> embedding);

  // Registers id i with the 384 floats from 384 * i when flat holds them all; ids without a full
  // row are skipped, floats beyond the last id ignored. Later duplicates replace earlier ones.
  // False when the interruption check stopped it; the entities are then as they were before.
  bool register_entities_batch(std::span<const std::string> doc_ids, std::span<const float> flat);

  // Registers doc_ids[i] with the first m components of rows[i], projected as one batch (in
  // order, so a repeated id keeps its last row), as part of the run `run` of the entity index.
  // The interruption check is asked before each chunk of rows; false when it stopped the batch.
  // The caller keeps or takes back the run.
  bool register_rows(std::span<const std::string> doc_ids, std::span<const float* const> rows, size_t m,
                     EntityIndex::Undo& run);

  // The item-memory vector of a string (exact bytes), drawn and stored on first use.
  Hypervector item_vector(std::string_view word);

  // Binds each (key, value) pair (item vectors, key first) and stores the bitwise majority under
  // doc_id (ties of an even count give 0; no pairs give all zeros), replacing an earlier vector.
  void add_hdc_document(std::string_view doc_id, std::span<const HdcAttribute> attributes);

  // Entities whose similarity to the query's projection reaches threshold (NaN keeps none),
  // highest first, ties in index order, at most top_k. Empty without entities or hyperplanes.
  std::vector<SearchHit> recall_top_k(std::span<const float> query, uint64_t top_k, float threshold) const;

  PackedEntity pack_entity(size_t row) const;
  // One PackedEntity per entity, in index order.
  std::vector<PackedEntity> export_packed() const;
  // Stores each entry's bytes as little-endian words (a last partial word zero-padded), at most
  // 10,000 bits, with no projection and no length check; later entries replace earlier ones.
  // False when the interruption check stopped it; the entities are then as they were before, as
  // they are when it throws.
  bool import_packed(const std::vector<PackedEntity>& entries);
};

// 10,000 bits from the calling thread's ChaCha12 generator: bit i is the top bit of draw i.
Hypervector random_hypervector();

// 1 - d / 10000 in 32-bit floats, d the bits of a (within a's length) that differ from b, where
// b ends early a's bits count as they are; b's bits beyond a's length are ignored.
float hamming_similarity(const Hypervector& a, const Hypervector& b);

// The similarity for d differing bits: float(d) / -10000 + 1.
inline float similarity_from_distance(uint64_t d) {
  return static_cast<float>(d) / -static_cast<float>(kHdcBits) + 1.0f;
}

}  // namespace zir
