// Preparing a document batch: word cleaning by document, then the row codes on the pool, a block
// of rows at a time, with the interruption check asked between steps.
#include "crystalline/quantized_batch.h"

#include <algorithm>

#include "common/interrupt.h"
#include "common/thread_pool.h"

namespace zir {

namespace {

// Documents cleaned between two questions to the interruption check.
constexpr uint32_t kDocsPerInterruptPoll = 256;
// Rows coded by one pool run between two questions: large enough to keep every worker busy,
// small enough (a few milliseconds) that a stop request is answered soon.
constexpr size_t kRowsPerCodeBlock = 16384;

}  // namespace

std::optional<PreparedBatch> prepare_batch(const std::vector<std::vector<std::string>>& doc_words,
                                           std::span<const float> embeddings_flat, std::span<const float> corpus_mean,
                                           CodeGeometry geometry, std::vector<uint8_t>& codes) {
  PreparedBatch out;
  out.codes_before = codes.size();
  out.words.reserve(doc_words.size());
  InterruptPoll poll(kDocsPerInterruptPoll);
  for (const std::vector<std::string>& words : doc_words) {
    if (poll.stop()) return std::nullopt;
    out.words.push_back(clean_doc_words(words));
  }

  if (geometry.view16) geometry.view16_scale = view16_scale_of_batch(embeddings_flat, corpus_mean, geometry.dim);
  out.geometry = geometry;
  if (geometry.dim == 0 || embeddings_flat.empty()) return out;
  const uint64_t dim = geometry.dim;
  const size_t rows = (embeddings_flat.size() + dim - 1) / dim;
  const size_t size = geometry.code_size();
  codes.resize(out.codes_before + rows * size);
  uint8_t* batch_codes = codes.data() + out.codes_before;
  for (size_t first = 0; first < rows; first += kRowsPerCodeBlock) {
    if (interruption_requested()) {
      codes.resize(out.codes_before);
      return std::nullopt;
    }
    const size_t block = std::min(kRowsPerCodeBlock, rows - first);
    parallel_for(block, [&](size_t i) {
      const size_t r = first + i;
      const size_t begin = r * dim;
      const size_t len = std::min<size_t>(dim, embeddings_flat.size() - begin);
      quantize_row(embeddings_flat.subspan(begin, len), corpus_mean, geometry, batch_codes + r * size);
    });
  }
  return out;
}

}  // namespace zir
