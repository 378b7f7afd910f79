// HybridEngine construction, document batches, the IDF loader, the quantizers and the query
// analysis. The routed search is in hybrid_search.cpp.
#include "obx_dropin/hybrid_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/log.h"
#include "common/thread_pool.h"
#include "crystalline/query_analysis.h"
#include "text/unicode.h"
#include "text/words.h"

namespace zir {

namespace {

// Threshold offset of view v: (v / 15 - 0.5) x scale, in 32-bit floats.
inline float view_offset(uint64_t v, float scale) {
  return (static_cast<float>(v) / 15.0f - 0.5f) * scale;
}

// Norm floor of the single-view query code.
constexpr float kQueryNormFloor = 1e-9f;

}  // namespace

std::string four_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  return buf;
}

HybridRoute hybrid_route_from_name(std::string_view name) {
  const std::string_view t = text::trim_white_space(name);
  if (t == "PureSemantic") return HybridRoute::PureSemantic;
  if (t == "FullHybrid") return HybridRoute::FullHybrid;
  if (t == "PureLexical") return HybridRoute::PureLexical;
  return HybridRoute::None;
}

std::string clean_batch_word(std::string_view word) { return text::normalize_word(word); }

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

float view16_scale_of_batch(std::span<const float> embeddings_flat, std::span<const float> corpus_mean, uint64_t dim) {
  if (embeddings_flat.empty() || corpus_mean.empty() || dim == 0) return kHybridDefaultView16Scale;
  const uint64_t rows = embeddings_flat.size() / dim;
  if (rows == 0) return kHybridDefaultView16Scale;
  std::vector<float> diffs(rows * dim);
  const size_t mean_len = std::min<size_t>(corpus_mean.size(), dim);
  parallel_for(rows, [&](size_t r) {
    const float* x = embeddings_flat.data() + r * dim;
    float* out = diffs.data() + r * dim;
    for (size_t j = 0; j < mean_len; ++j) out[j] = std::fabs(x[j] - corpus_mean[j]);
    for (size_t j = mean_len; j < dim; ++j) out[j] = std::fabs(x[j]);
  });
  // The element at index n / 2 of the ascending order (the upper median for an even count).
  // NaN differences are ordered last, as a total-order sort would place them.
  const auto less = [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end(), less);
  return std::clamp(2.0f * *mid, kView16ScaleMin, kView16ScaleMax);
}

void HybridEngine::quantize_into(std::span<const float> row, uint8_t* out) const {
  const uint64_t views = view16_enabled ? kHybridViews : 1;
  std::fill(out, out + views * code_bytes, uint8_t{0});
  const uint64_t n = std::min<uint64_t>(dim, code_bytes * 8);
  for (uint64_t v = 0; v < views; ++v) {
    uint8_t* view = out + v * code_bytes;
    const float offset = view16_enabled ? view_offset(v, view16_scale) : 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const float x = j < row.size() ? row[j] : 0.0f;
      const float m = j < corpus_mean.size() ? corpus_mean[j] : 0.0f;
      const float d = x - m;
      // A NaN difference sets no bit (every comparison with NaN is false).
      const bool bit = view16_enabled ? (d + offset) > 0.0f : d > 0.0f;
      if (bit) view[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
  }
}

std::vector<uint8_t> HybridEngine::quantize_embedding(std::span<const float> row) const {
  std::vector<uint8_t> code((view16_enabled ? kHybridViews : 1) * code_bytes);
  quantize_into(row, code.data());
  return code;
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

void HybridEngine::add_docs(std::vector<std::string> ids, std::vector<float> embeddings_flat,
                            std::vector<uint64_t> batch_counts, std::vector<float> /*gammas: not used*/,
                            std::vector<std::vector<std::string>> doc_words) {
  // 1. ids
  const uint64_t start = num_documents;
  num_documents += ids.size();
  doc_ids.insert(doc_ids.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));

  // 2. passage offsets continue from the number of codes stored (under the current stride)
  uint64_t first = codes.size() / std::max<uint64_t>(code_stride, 1);
  uint64_t batch_passages = 0;
  for (uint64_t count : batch_counts) {
    passage_counts.push_back(count);
    passage_offsets.push_back(first);
    first += count;
    batch_passages += count;
  }

  // 3. words
  for (size_t k = 0; k < doc_words.size(); ++k) {
    const uint64_t doc = start + k;
    StringSet words;
    StringMap<uint32_t> counts;
    std::string text;
    for (const std::string& raw : doc_words[k]) {
      std::string w = clean_batch_word(raw);
      if (!text.empty()) text.push_back(' ');
      text += w;
      if (w.size() < kHybridMinWordBytes) continue;
      ++counts[w];
      inverted_index[w].insert(doc);
      soundex_index[text::soundex_code(w)].insert(w);
      vocabulary.insert(w);
      words.insert(std::move(w));
    }
    doc_word_sets.push_back(std::move(words));
    doc_word_counts.push_back(std::move(counts));
    doc_texts.push_back(std::move(text));
  }

  // 4. (OBX entities of the hyperdimensional part: registered here once that part exists.)

  // 5. 16-view scale of this batch
  if (view16_enabled) {
    view16_scale = view16_scale_of_batch(embeddings_flat, corpus_mean, dim);
    log_line("📐 Holographic 16-view scale (computed): " + four_decimals(view16_scale));
  }

  // 6. one code per row (a shorter last row is coded with its missing components as 0), each
  // row on its own pool task, written in row order
  if (dim > 0 && !embeddings_flat.empty()) {
    const size_t rows = (embeddings_flat.size() + dim - 1) / dim;
    const size_t stride = (view16_enabled ? kHybridViews : 1) * code_bytes;
    const size_t base = codes.size();
    codes.resize(base + rows * stride);
    parallel_for(rows, [&](size_t r) {
      const size_t begin = r * dim;
      const size_t len = std::min<size_t>(dim, embeddings_flat.size() - begin);
      quantize_into(std::span<const float>(embeddings_flat.data() + begin, len), codes.data() + base + r * stride);
    });
  }

  // 7, 8
  candidate_limit = num_documents;
  log_line("📊 " + std::to_string(batch_passages) + " quantized passages ready for max-passage velocity");
}

void HybridEngine::load_idf(std::vector<std::string> words, std::vector<float> scores) {
  const size_t n = std::min(words.size(), scores.size());
  for (size_t i = 0; i < n; ++i) idf[text::to_lower(words[i])] = scores[i];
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
