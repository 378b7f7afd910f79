// Batch word cleaning, the 16-view scale, the quantizer and the code distances shared by the
// crystalline index and the hybrid engine.
#include "crystalline/quantized_codes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "common/hamming.h"
#include "text/words.h"

namespace zir {

// ---- batches ------------------------------------------------------------------------------------

CleanedDocWords clean_doc_words(const std::vector<std::string>& words) {
  CleanedDocWords out;
  for (const std::string& word : words) {
    std::string cleaned = text::normalize_word(word);
    // A blank goes before a word only once the text holds something: empty cleaned words at
    // the start leave nothing, later ones leave a doubled blank.
    if (!out.text.empty()) out.text.push_back(' ');
    out.text.append(cleaned);
    if (cleaned.size() >= kMinIndexedWordBytes) {
      ++out.counts[cleaned];
      out.set.insert(std::move(cleaned));
    }
  }
  return out;
}

namespace {

// |x - m| as the bits of a non-negative float: their unsigned order is the numeric order, with
// NaN (sign cleared) after +inf.
inline uint32_t abs_diff_bits(float x, float m) {
  return std::bit_cast<uint32_t>(x - m) & 0x7FFFFFFFu;
}

}  // namespace

float view16_scale_of_batch(std::span<const float> flat, std::span<const float> mean, uint64_t dim) {
  if (flat.empty() || mean.empty() || dim == 0) return kView16DefaultScale;
  const uint64_t rows = flat.size() / dim;
  const uint64_t n = rows * dim;
  if (n == 0) return kView16DefaultScale;
  auto mean_at = [&](uint64_t j) { return j < mean.size() ? mean[j] : 0.0f; };
  // The element at position n / 2 of the sorted differences, found by a two-pass radix select
  // on the float bit patterns (high 16 bits, then low 16 bits) instead of sorting n floats.
  const uint64_t rank = n / 2;
  std::vector<uint64_t> hist(1u << 16, 0);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t j = 0; j < dim; ++j) ++hist[abs_diff_bits(flat[r * dim + j], mean_at(j)) >> 16];
  uint64_t below = 0;
  uint32_t high = 0;
  while (below + hist[high] <= rank) below += hist[high++];
  std::fill(hist.begin(), hist.end(), 0);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t j = 0; j < dim; ++j) {
      const uint32_t bits = abs_diff_bits(flat[r * dim + j], mean_at(j));
      if ((bits >> 16) == high) ++hist[bits & 0xFFFFu];
    }
  }
  uint32_t low = 0;
  while (below + hist[low] <= rank) below += hist[low++];
  const float median = std::bit_cast<float>((high << 16) | low);
  float scale = 2.0f * median;
  if (!(scale >= kView16ScaleFloor)) scale = kView16ScaleFloor;  // NaN too
  if (scale > kView16ScaleCap) scale = kView16ScaleCap;
  return scale;
}

void quantize_row(std::span<const float> row, std::span<const float> mean, const CodeGeometry& g, uint8_t* out) {
  const uint64_t views = g.view16 ? kQuantizedViews : 1;
  std::fill(out, out + views * g.code_bytes, uint8_t{0});
  const uint64_t n = std::min<uint64_t>(g.dim, g.code_bytes * 8);
  if (!g.view16) {
    for (uint64_t j = 0; j < n; ++j) {
      const float r = j < row.size() ? row[j] : 0.0f;
      const float m = j < mean.size() ? mean[j] : 0.0f;
      if (r > m) out[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
    return;
  }
  // The difference r_j - m_j is the same float in every view; only the offset changes.
  std::vector<float> diff(n);
  for (uint64_t j = 0; j < n; ++j) {
    const float r = j < row.size() ? row[j] : 0.0f;
    const float m = j < mean.size() ? mean[j] : 0.0f;
    diff[j] = r - m;
  }
  for (uint64_t v = 0; v < views; ++v) {
    const float offset = (static_cast<float>(v) / 15.0f + -0.5f) * g.view16_scale;
    uint8_t* view = out + v * g.code_bytes;
    for (uint64_t byte = 0; byte * 8 < n; ++byte) {
      const uint64_t end = std::min<uint64_t>(n, byte * 8 + 8);
      unsigned bits = 0;
      for (uint64_t j = byte * 8; j < end; ++j) bits |= static_cast<unsigned>(diff[j] + offset > 0.0f) << (j & 7);
      view[byte] = static_cast<uint8_t>(bits);
    }
  }
}

std::vector<uint8_t> quantize_row(std::span<const float> row, std::span<const float> mean, const CodeGeometry& g) {
  std::vector<uint8_t> code(g.code_size());
  quantize_row(row, mean, g, code.data());
  return code;
}

// ---- distances ------------------------------------------------------------------------------------

namespace {

// Whether bytes [offset, offset + len) lie inside a run of `size` bytes (overflow-safe).
inline bool inside(uint64_t offset, uint64_t len, uint64_t size) { return offset <= size && len <= size - offset; }

// offset = a x b, or nothing when it overflows.
inline bool mul_offset(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

[[noreturn]] void missing_entry(const char* what, uint64_t d) {
  throw std::out_of_range(std::string("quantized search: document ") + std::to_string(d) + " has no " + what +
                          " entry");
}

void view16_outside_store() {
  throw std::out_of_range("quantized search: a 16-view code lies outside the code store");
}

DocumentPassages document_passages(const QuantizedCorpus& c, uint64_t d, const QuantizedPolicy& p) {
  DocumentPassages out{1, d};
  if (d < c.passage_counts.size()) {
    out.count = c.passage_counts[d];
  } else if (p.missing_entry_faults) {
    missing_entry("passage count", d);
  }
  if (out.count == 0) return out;
  if (d < c.passage_offsets.size()) {
    out.first = c.passage_offsets[d];
  } else if (p.missing_entry_faults) {
    missing_entry("passage offset", d);
  }
  return out;
}

uint64_t count_documents_in_code_order(uint64_t known, std::span<const uint64_t> counts,
                                       std::span<const uint64_t> offsets) {
  const uint64_t listed = std::min(counts.size(), offsets.size());
  uint64_t d = std::min(known, listed);
  while (d < listed && counts[d] == 1 && offsets[d] == d) ++d;
  return d;
}

CodeDistance code_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d, const QuantizedPolicy& p) {
  const DocumentPassages passages = document_passages(c, d, p);
  const uint64_t stride = c.code_stride;
  uint64_t offset = 0;
  if (passages.count == 0 || stride != q.code.size() || !mul_offset(passages.first, stride, offset) ||
      !inside(offset, stride, c.codes.size()))
    return {d, kNoDistance};
  return {d, static_cast<double>(hamming_distance(c.codes.data() + offset, q.code.data(), stride))};
}

namespace {

// code_similarity(h, maxd) for every h of one view (0 .. 8 x code_bytes), per thread: the view
// average looks its terms up instead of dividing 16 times per code.
const double* view_similarity_table(double maxd, uint64_t bits) {
  thread_local std::vector<double> table;
  thread_local double table_maxd = -1.0;
  if (table.size() != bits + 1 || !(table_maxd == maxd)) {
    table.resize(bits + 1);
    for (uint64_t h = 0; h <= bits; ++h) table[h] = code_similarity(static_cast<double>(h), maxd);
    table_maxd = maxd;
  }
  return table.data();
}

}  // namespace

double view16_distance_at(const QuantizedCorpus& c, const QueryCode& q, uint64_t offset, const QuantizedPolicy& p) {
  const uint64_t cb = c.code_bytes;
  uint64_t end = 0;
  if (!__builtin_add_overflow(offset, kQuantizedViews * cb, &end) && end <= c.codes.size() &&
      q.code.size() >= kQuantizedViews * cb) {
    // Every view inside the store and the query code: all 16 distances in one kernel pass.
    uint32_t h[kQuantizedViews];
    hamming_blocks(c.codes.data() + offset, q.code.data(), cb, kQuantizedViews, h);
    const double* sim = view_similarity_table(q.maxd, cb * 8);
    double sum = 0.0;
    for (uint64_t v = 0; v < kQuantizedViews; ++v) sum += sim[h[v]];
    return (1.0 - sum / static_cast<double>(kQuantizedViews)) * q.maxd;
  }
  double sum = 0.0;
  for (uint64_t v = 0; v < kQuantizedViews; ++v) {
    const uint64_t within = v * cb;
    uint64_t at = 0;
    const bool in_store = !__builtin_add_overflow(offset, within, &at) && inside(at, cb, c.codes.size());
    if (!in_store && p.view_outside_store_faults) view16_outside_store();
    if (!in_store || !inside(within, cb, q.code.size())) continue;
    const double h = static_cast<double>(hamming_distance(c.codes.data() + at, q.code.data() + within, cb));
    sum += code_similarity(h, q.maxd);
  }
  return (1.0 - sum / static_cast<double>(kQuantizedViews)) * q.maxd;
}

CodeDistance holographic_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d, const QuantizedPolicy& p) {
  const DocumentPassages passages = document_passages(c, d, p);
  if (passages.count == 0) return {d, kNoDistance};
  uint64_t offset = 0;
  if (!mul_offset(passages.first, c.code_stride, offset)) {
    if (p.view_outside_store_faults) view16_outside_store();
    offset = UINT64_MAX;  // every view is outside the store
  }
  return {d, view16_distance_at(c, q, offset, p)};
}

CodeDistance passage_maxsim_distance(const QuantizedCorpus& c, const QueryCode& q, uint64_t d,
                                     const QuantizedPolicy& p) {
  const DocumentPassages passages = document_passages(c, d, p);
  uint64_t count = passages.count;
  const uint64_t first = passages.first;
  if (count == 0) return {d, kNoDistance};
  const uint64_t stride = c.code_stride;
  if (stride == 0) count = 1;  // every passage is the same empty code
  double best = kNoDistance;
  bool any = false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t passage = 0, offset = 0;
    if (__builtin_add_overflow(first, i, &passage) || !mul_offset(passage, stride, offset) ||
        !inside(offset, stride, c.codes.size())) {
      // A 16-view passage outside the store was coded under another stride (16 views switched
      // on after it was stored): the hybrid policy refuses to score such a corpus, whether its
      // documents have one passage or several.
      if (c.view16_enabled && p.view_outside_store_faults) view16_outside_store();
      break;  // this passage and every later one lie outside the store
    }
    double dist;
    if (c.view16_enabled) {
      dist = view16_distance_at(c, q, offset, p);
    } else if (stride == q.code.size()) {
      dist = static_cast<double>(hamming_distance(c.codes.data() + offset, q.code.data(), stride));
    } else {
      continue;
    }
    if (!any || dist < best) best = dist;
    any = true;
  }
  return {d, any ? best : kNoDistance};
}

}  // namespace zir
