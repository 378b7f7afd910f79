// libFuzzer target for the packed-entity import: entries of any id and byte length (empty,
// partial words, beyond 10,000 bits), repeated ids, then recall, export and a second import of
// the export, which must give back the same entities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/obx.h"
#include "engine/zir_engine.h"
#include "fuzz_input_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zir::fuzz::InputReader in(data, size);
  const bool obx_backend = (in.byte() & 1) != 0;
  zir::ZirEngine engine = zir::ZirEngine::create(std::nullopt, std::string(obx_backend ? "obx_dropin" : ""));
  std::vector<zir::PackedEntity> entities;
  for (size_t i = 0, n = in.count(8); i < n; ++i) {
    zir::PackedEntity e;
    e.doc_id = in.text(6);
    // Lengths around the 1,250 bytes of a full vector, and short and odd ones.
    const size_t len = (in.byte() & 1) ? 1240 + in.count(20) : in.count(40);
    for (size_t j = 0; j < len; ++j) e.bytes.push_back(in.byte());
    entities.push_back(std::move(e));
  }
  zir::obx_import_packed(engine, entities);
  std::vector<float> query;
  for (size_t i = 0, n = in.count(40); i < n; ++i) query.push_back(in.number());
  (void)zir::obx_recall_top_k(engine, query, in.count(10), in.number());

  const std::vector<zir::PackedEntity> exported = zir::obx_export_packed(engine);
  if (exported.size() != zir::obx_entity_count(engine)) std::abort();
  zir::ZirEngine again = zir::ZirEngine::create(std::nullopt, std::string(obx_backend ? "obx_dropin" : ""));
  zir::obx_import_packed(again, exported);
  const std::vector<zir::PackedEntity> round_trip = zir::obx_export_packed(again);
  if (round_trip.size() != exported.size()) std::abort();
  // Export order is the index order; compare as sets of (id, bytes).
  for (const auto& e : exported) {
    bool found = false;
    for (const auto& r : round_trip) found = found || (r.doc_id == e.doc_id && r.bytes == e.bytes);
    if (!found) std::abort();
  }
  return 0;
}
