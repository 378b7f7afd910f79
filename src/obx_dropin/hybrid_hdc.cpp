// The hybrid engine's hyperdimensional operations: building its HdcState, attribute documents,
// and the OBX entities of a document batch (the first passage of each new document).
#include <algorithm>

#include "obx_dropin/hybrid_engine.h"

namespace zir {

void HybridEngine::init_hdc() { hdc = HdcState::create(); }

void HybridEngine::add_hdc_document(std::string_view doc_id, std::span<const HdcAttribute> attributes) {
  if (hdc) hdc->add_hdc_document(doc_id, attributes);
}

bool HybridEngine::register_batch_entities(std::span<const std::string> ids, std::span<const float> embeddings_flat,
                                           std::span<const uint64_t> batch_counts, EntityIndex::Undo& run) {
  if (!hdc || !hdc->ssp_ready || dim == 0 || ids.empty()) return true;
  const uint64_t rows = (embeddings_flat.size() + dim - 1) / dim;
  const size_t docs = ids.size();
  // Document i takes row r, then r moves past its passages. r never falls back, so the
  // documents that get an entity are a prefix of the batch and only the batch's last row can be
  // short: documents on full rows are projected together, those on a short row after them.
  // A short row, or a document past the last row, comes only from a batch whose lists disagree:
  // the Python methods refuse those at the door, so only a C++ caller of add_docs (which checks
  // nothing) reaches these cases.
  std::vector<const float*> full_rows;
  std::vector<uint64_t> short_row_docs;
  uint64_t r = 0;
  for (size_t i = 0; i < docs && r < rows; ++i) {
    if ((r + 1) * dim <= embeddings_flat.size()) {
      full_rows.push_back(embeddings_flat.data() + r * dim);
    } else {
      short_row_docs.push_back(i);
    }
    if (i >= batch_counts.size()) break;  // no passage count: the later documents have no row
    r = batch_counts[i] >= rows - r ? rows : r + batch_counts[i];  // saturates: counts come from callers
  }
  if (!hdc->register_rows(ids.first(full_rows.size()), full_rows, dim, run)) return false;
  if (!short_row_docs.empty()) {
    const std::optional<Hypervector> last = hdc->project(embeddings_flat.subspan((rows - 1) * dim));
    for (uint64_t d : short_row_docs) {
      hdc->entities.put(ids[d], last->words.data(), last->words.size(), last->bits, &run);
    }
  }
  return true;
}

}  // namespace zir
