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
};

}  // namespace zir
