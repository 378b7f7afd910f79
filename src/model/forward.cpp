// The CPU forward pass: embedding block, six delta-rule layers and masked mean pooling over a
// packed set of sequences, plus the tokenisation and batching of DeltaNetModel::embed_texts.
//
// Layout of one layer over a chunk of R packed steps (sequences laid end to end):
//   1. Z[R, 1584] = x * [Wq; Wk; Wv; Wg; Wbeta; Wfast; Wslow]^T   (tiled matrix products)
//   2. per (sequence, head): convolution + SiLU of its q/k/v columns, sigmoids of beta and the
//      gates, the delta-rule kernel, the gated RMS norm; the result overwrites that head's q
//      columns of Z (no other tile reads them)
//   3. per row block: o_proj, residual + norm, feed-forward with bias and GELU twice, residual +
//      norm, all while the block is in cache (column-split products when R is small)
// Padding the batch to a multiple of 32 steps inside a layer is not needed here: zero rows after
// the last step read by the convolution equal its own zero padding, and the causal attention
// never lets later steps reach earlier ones.
#include "model/forward.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include <tbb/enumerable_thread_specific.h>

#include "common/interrupt.h"
#include "common/thread_pool.h"
#include "model/attention_kernel.h"
#include "tensor/cpu_kernels.h"
#include "tensor/gemm.h"
#include "text/unicode.h"

namespace zir {

std::string format_message(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// ---- tokens --------------------------------------------------------------------------------

namespace {
constexpr uint32_t kClsId = 101;
constexpr uint32_t kSepId = 102;
constexpr size_t kFallbackMaxWords = 510;
constexpr uint64_t kFallbackBuckets = 29522;
constexpr uint32_t kFallbackFirstId = 1000;
}  // namespace

std::vector<uint32_t> fallback_token_ids(std::string_view text) {
  std::vector<uint32_t> ids{kClsId};
  size_t words = 0;
  text::for_each_white_space_piece(text, [&](std::string_view word) {
    if (words >= kFallbackMaxWords) return;
    ++words;
    uint64_t h = 0;
    for (unsigned char c : text::to_lower(word)) h = h * 31 + c;  // wraps modulo 2^64
    ids.push_back(static_cast<uint32_t>(h % kFallbackBuckets) + kFallbackFirstId);
  });
  ids.push_back(kSepId);
  return ids;
}

std::vector<uint32_t> model_token_ids(const DeltaNetModel& model, std::string_view text) {
  if (model.tokenizer) {
    Result<tok::Encoding> enc = model.tokenizer->encode(text, /*add_special_tokens=*/true, /*with_tokens=*/false);
    if (enc.ok()) {
      std::vector<uint32_t> ids = std::move(enc->ids);
      size_t n = ids.size();
      while (n > 0 && ids[n - 1] == 0) --n;
      if (n > 0) ids.resize(n);  // an all-zero list stays whole
      return ids;
    }
    if (interruption_requested()) return {};
  }
  return fallback_token_ids(text);
}

// ---- the packed pass -----------------------------------------------------------------------

namespace {

constexpr size_t kChunkRows = 4096;  // steps per chunk: bounds the activations of one pass
constexpr size_t kGateCount = 3 * kNumHeads;
constexpr size_t kProjCols = 4 * kHiddenSize + kGateCount;
constexpr size_t kZStride = (kProjCols + 15) / 16 * 16;  // rows start 64-byte aligned
constexpr size_t kColQ = 0, kColK = kHiddenSize, kColV = 2 * kHiddenSize, kColG = 3 * kHiddenSize;
constexpr size_t kColBeta = 4 * kHiddenSize, kColFast = kColBeta + kNumHeads, kColSlow = kColFast + kNumHeads;
constexpr size_t kMinRowsPerWorkerFused = 64;  // below this, stage 3 splits columns instead of rows
constexpr size_t kMaxFusedRows = 256;

// 64-byte aligned float scratch, not zeroed: every use writes before it reads.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t n) { resize(n); }
  void resize(size_t n) {
    if (n <= cap_) return;
    storage_ = Tensor::uninitialized({n});
    cap_ = n;
  }
  float* data() { return storage_.mutable_data(); }
  const float* data() const { return storage_.data(); }

 private:
  Tensor storage_;
  size_t cap_ = 0;
};

// One weight matrix W [n, k] packed into panels of gemm_nr output columns, the layout the
// products stream. Columns are addressed in units of panels.
struct WeightMat {
  size_t n = 0, k = 0;
  Buffer packed;

  void init(const float* weight, size_t rows, size_t cols, const CpuKernels& kern) {
    n = rows;
    k = cols;
    packed.resize(kern.packed_floats(n, k));
    kern.pack_weight(weight, k, n, k, packed.data());
  }
  size_t units(const CpuKernels& kern) const { return (n + kern.gemm_nr - 1) / kern.gemm_nr; }

  // C[m, columns of panels [u0, u1)] = A * W^T (+ bias), then GELU twice when gelu2. c points at
  // column 0 of C.
  void apply(size_t m, const float* a, size_t lda, size_t u0, size_t u1, float* c, size_t ldc, const float* bias,
             bool gelu2, const CpuKernels& kern) const {
    if (m == 0 || u0 >= u1) return;
    kern.gemm_packed(m, n, k, a, lda, packed.data(), u0, u1, c, ldc, bias, gelu2);
  }
  void apply_all(size_t m, const float* a, size_t lda, float* c, size_t ldc, const float* bias, bool gelu2,
                 const CpuKernels& kern) const {
    apply(m, a, lda, 0, units(kern), c, ldc, bias, gelu2, kern);
  }
};

// Per-layer weights in the layout the pass reads, built once per model (see ForwardCache).
struct LayerPlan {
  std::vector<float> gate_w;                  // [36, 384]: b_proj, fast_gate_proj, slow_gate_proj rows
  std::vector<float> taps_q, taps_k, taps_v;  // [K, 384]
  WeightMat proj[5];                          // q, k, v, g, gates -> Z columns (see kColQ ...)
  WeightMat out, ffn_in, ffn_out;             // o_proj, ffn_intermediates, ffn_outputs
};

std::vector<float> conv_taps(const DepthwiseConv1d& conv) {
  const size_t k = static_cast<size_t>(conv.kernel_size);
  std::vector<float> taps(k * kHiddenSize);
  for (size_t c = 0; c < kHiddenSize; ++c)
    for (size_t r = 0; r < k; ++r) taps[r * kHiddenSize + c] = conv.weight.data()[c * k + r];
  return taps;
}

constexpr size_t kProjCol[5] = {kColQ, kColK, kColV, kColG, kColBeta};

// Builds every layer's plan; the weight matrices are packed on the pool.
std::vector<LayerPlan> make_plans(const DeltaNetModel& model, const CpuKernels& kern) {
  std::vector<LayerPlan> plans(model.deltanet_layers.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    const DeltaNetLayer& layer = model.deltanet_layers[i];
    LayerPlan& p = plans[i];
    p.gate_w.resize(kGateCount * kHiddenSize);
    const Tensor* gates[3] = {&layer.b_proj.weight, &layer.fast_gate_proj.weight, &layer.slow_gate_proj.weight};
    for (size_t g = 0; g < 3; ++g)
      std::copy(gates[g]->data(), gates[g]->data() + kNumHeads * kHiddenSize,
                p.gate_w.begin() + static_cast<std::ptrdiff_t>(g * kNumHeads * kHiddenSize));
    p.taps_q = conv_taps(layer.q_conv1d);
    p.taps_k = conv_taps(layer.k_conv1d);
    p.taps_v = conv_taps(layer.v_conv1d);
  }
  constexpr size_t kPerLayer = 8;
  parallel_for(plans.size() * kPerLayer, [&](size_t job) {
    const size_t li = job / kPerLayer;
    LayerPlan& p = plans[li];
    const DeltaNetLayer& L = model.deltanet_layers[li];
    switch (job % kPerLayer) {
      case 0: p.proj[0].init(L.q_proj.weight.data(), kHiddenSize, kHiddenSize, kern); break;
      case 1: p.proj[1].init(L.k_proj.weight.data(), kHiddenSize, kHiddenSize, kern); break;
      case 2: p.proj[2].init(L.v_proj.weight.data(), kHiddenSize, kHiddenSize, kern); break;
      case 3: p.proj[3].init(L.g_proj.weight.data(), kHiddenSize, kHiddenSize, kern); break;
      case 4: p.proj[4].init(p.gate_w.data(), kGateCount, kHiddenSize, kern); break;
      case 5: p.out.init(L.o_proj.weight.data(), kHiddenSize, kHiddenSize, kern); break;
      case 6: p.ffn_in.init(model.ffn_intermediates[li].weight.data(), kFfnWidth, kHiddenSize, kern); break;
      default: p.ffn_out.init(model.ffn_outputs[li].weight.data(), kHiddenSize, kFfnWidth, kern); break;
    }
  });
  return plans;
}

// The plans of a model, and the weights they were packed from.
struct PlanSet {
  const float* source = nullptr;  // the first layer's q_proj weights
  std::vector<LayerPlan> layers;
};

const float* plan_source(const DeltaNetModel& model) { return model.deltanet_layers.front().q_proj.weight.data(); }

struct Chunk {
  size_t first = 0, count = 0;       // sequences [first, first + count)
  std::vector<size_t> offsets;       // row of each sequence's first step, plus the total
};

class PackedPass {
 public:
  PackedPass(const DeltaNetModel& model, const std::vector<LayerPlan>& plans, const std::vector<PackedSequence>& seqs)
      : m_(model), plans_(plans), seqs_(seqs), k_(cpu_kernels()), att_(attention_kernels()), workers_(pool_size()) {}

  // Runs the chunk and writes one pooled (unnormalised) row per sequence into out.
  Status run(const Chunk& ch, std::vector<EmbeddingVector>& out) {
    const size_t rows = ch.offsets.back();
    try {
      x_.resize(rows * kHiddenSize);
      z_.resize(rows * kZStride);
    } catch (const std::bad_alloc&) {
      return Error::runtime(format_message(forward_errors::kTensor, {"out of memory"}));
    }
    embed(ch);
    for (size_t i = 0; i < kNumLayers; ++i) {
      if (interruption_requested()) return interrupted_error();
      try {
        layer(ch, i);
      } catch (const std::bad_alloc&) {
        return Error::runtime(format_message(forward_errors::kLayer, {std::to_string(i), "out of memory"}));
      }
    }
    pool(ch, out);
    return {};
  }

 private:
  void embed(const Chunk& ch) {
    const float* word = m_.embeddings.word_embeddings.weight.data();
    const float* type0 = m_.embeddings.token_type_embeddings.weight.data();
    const float* pos = m_.embeddings.position_embeddings.weight.data();
    const LayerNorm& ln = m_.embeddings.layer_norm;
    float* x = x_.data();
    parallel_for(ch.count, [&](size_t s) {
      const PackedSequence& seq = seqs_[ch.first + s];
      const size_t base = ch.offsets[s];
      for (size_t t = 0; t < seq.ids.size(); ++t) {
        float* row = x + (base + t) * kHiddenSize;
        const float* w = word + static_cast<size_t>(seq.ids[t]) * kHiddenSize;
        for (size_t c = 0; c < kHiddenSize; ++c) row[c] = w[c] + type0[c];
        k_.add_layer_norm(row, kHiddenSize, pos + t * kHiddenSize, kHiddenSize, nullptr, row, kHiddenSize, 1,
                          kHiddenSize, ln.weight.data(), ln.bias.data(), static_cast<float>(ln.eps));
      }
    });
  }

  void layer(const Chunk& ch, size_t li) {
    const LayerPlan& plan = plans_[li];
    const DeltaNetLayer& L = m_.deltanet_layers[li];
    const size_t rows = ch.offsets.back();
    float* x = x_.data();
    float* z = z_.data();

    // 1. All projections of x into Z: tiles over rows and the column units of the five
    //    matrices laid side by side.
    size_t unit_start[6] = {0};
    for (size_t s = 0; s < 5; ++s) unit_start[s + 1] = unit_start[s] + plan.proj[s].units(k_);
    std::vector<GemmTile> tiles = plan_gemm_tiles(rows, unit_start[5], workers_, 1, 1);
    parallel_for(tiles.size(), [&](size_t ti) {
      const GemmTile& t = tiles[ti];
      for (size_t s = 0; s < 5; ++s) {
        const size_t u0 = std::max(t.c0, unit_start[s]), u1 = std::min(t.c1, unit_start[s + 1]);
        if (u0 >= u1) continue;
        plan.proj[s].apply(t.r1 - t.r0, x + t.r0 * kHiddenSize, kHiddenSize, u0 - unit_start[s], u1 - unit_start[s],
                           z + t.r0 * kZStride + kProjCol[s], kZStride, nullptr, false, k_);
      }
    });

    // 2. Attention per (sequence, head).
    const float* conv_bias_q = L.q_conv1d.bias.data();
    const float* conv_bias_k = L.k_conv1d.bias.data();
    const float* conv_bias_v = L.v_conv1d.bias.data();
    const bool silu_q = L.q_conv1d.activation, silu_k = L.k_conv1d.activation, silu_v = L.v_conv1d.activation;
    const size_t kq = static_cast<size_t>(L.q_conv1d.kernel_size);
    const size_t kk = static_cast<size_t>(L.k_conv1d.kernel_size);
    const size_t kv = static_cast<size_t>(L.v_conv1d.kernel_size);
    const float* norm_w = L.o_norm.weight.data();
    const float norm_eps = static_cast<float>(L.o_norm.eps);
    parallel_for(ch.count * kNumHeads, [&](size_t task) {
      const size_t s = task / kNumHeads, h = task % kNumHeads;
      const size_t l = seqs_[ch.first + s].ids.size();
      const size_t base = ch.offsets[s];
      std::vector<float>& buf = head_scratch_.local();
      const size_t need = 4 * l * kAttentionHeadDim + 3 * l + att_.scratch_floats(l);
      if (buf.size() < need) buf.resize(need);
      float* q = buf.data();
      float* k = q + l * kAttentionHeadDim;
      float* v = k + l * kAttentionHeadDim;
      float* o = v + l * kAttentionHeadDim;
      float* beta = o + l * kAttentionHeadDim;
      float* fast = beta + l;
      float* slow = fast + l;
      float* scratch = slow + l;
      const size_t hc = h * kAttentionHeadDim;
      const float* zr = z + base * kZStride;
      k_.conv1d(zr + kColQ + hc, kZStride, l, kAttentionHeadDim, plan.taps_q.data() + hc, kHiddenSize, kq, conv_bias_q + hc,
                silu_q, q, kAttentionHeadDim);
      k_.conv1d(zr + kColK + hc, kZStride, l, kAttentionHeadDim, plan.taps_k.data() + hc, kHiddenSize, kk, conv_bias_k + hc,
                silu_k, k, kAttentionHeadDim);
      k_.conv1d(zr + kColV + hc, kZStride, l, kAttentionHeadDim, plan.taps_v.data() + hc, kHiddenSize, kv, conv_bias_v + hc,
                silu_v, v, kAttentionHeadDim);
      for (size_t t = 0; t < l; ++t) {
        beta[t] = zr[t * kZStride + kColBeta + h];
        fast[t] = zr[t * kZStride + kColFast + h];
        slow[t] = zr[t * kZStride + kColSlow + h];
      }
      k_.sigmoid(beta, beta, 3 * l);  // beta, fast and slow are contiguous
      att_.delta_rule_head(l, q, kAttentionHeadDim, k, kAttentionHeadDim, v, kAttentionHeadDim, beta, fast, slow, o,
                           kAttentionHeadDim, scratch);
      k_.gated_rms_norm(o, kAttentionHeadDim, zr + kColG + hc, kZStride, norm_w, norm_eps,
                        z + base * kZStride + kColQ + hc, kZStride, l, kAttentionHeadDim);
    });

    // 3. Output projection and feed-forward block.
    const LayerNorm& n1 = m_.deltanet_norms[li];
    const LayerNorm& n2 = m_.ffn_norms[li];
    const Linear& f1 = m_.ffn_intermediates[li];
    const Linear& f2 = m_.ffn_outputs[li];
    const float* b1 = f1.bias ? f1.bias->data() : nullptr;
    const float* b2 = f2.bias ? f2.bias->data() : nullptr;
    if (workers_ == 1 || rows >= kMinRowsPerWorkerFused * workers_) {
      const size_t blocks_wanted = workers_ == 1 ? 1 : 4 * workers_;
      size_t rb = (rows + blocks_wanted - 1) / blocks_wanted;
      rb = std::clamp<size_t>(rb, 32, kMaxFusedRows);
      const size_t nblocks = (rows + rb - 1) / rb;
      parallel_for(nblocks, [&](size_t bi) {
        const size_t r0 = bi * rb, r1 = std::min(rows, r0 + rb), nr = r1 - r0;
        std::vector<float>& buf = ffn_scratch_.local();
        if (buf.size() < rb * (kHiddenSize + kFfnWidth)) buf.resize(rb * (kHiddenSize + kFfnWidth));
        float* tmp = buf.data();
        float* hid = tmp + rb * kHiddenSize;
        float* xr = x + r0 * kHiddenSize;
        plan.out.apply_all(nr, z + r0 * kZStride + kColQ, kZStride, tmp, kHiddenSize, nullptr, false, k_);
        k_.add_layer_norm(xr, kHiddenSize, tmp, kHiddenSize, nullptr, xr, kHiddenSize, nr, kHiddenSize,
                          n1.weight.data(), n1.bias.data(), static_cast<float>(n1.eps));
        plan.ffn_in.apply_all(nr, xr, kHiddenSize, hid, kFfnWidth, b1, true, k_);
        plan.ffn_out.apply_all(nr, hid, kFfnWidth, tmp, kHiddenSize, b2, false, k_);
        k_.add_layer_norm(xr, kHiddenSize, tmp, kHiddenSize, nullptr, xr, kHiddenSize, nr, kHiddenSize,
                          n2.weight.data(), n2.bias.data(), static_cast<float>(n2.eps));
      });
    } else {
      small_tmp_.resize(rows * kHiddenSize);
      small_hid_.resize(rows * kFfnWidth);
      float* tmp = small_tmp_.data();
      float* hid = small_hid_.data();
      split_columns(plan.out, rows, z + kColQ, kZStride, tmp, kHiddenSize, nullptr, false);
      k_.add_layer_norm(x, kHiddenSize, tmp, kHiddenSize, nullptr, x, kHiddenSize, rows, kHiddenSize,
                        n1.weight.data(), n1.bias.data(), static_cast<float>(n1.eps));
      split_columns(plan.ffn_in, rows, x, kHiddenSize, hid, kFfnWidth, b1, true);
      split_columns(plan.ffn_out, rows, hid, kFfnWidth, tmp, kHiddenSize, b2, false);
      k_.add_layer_norm(x, kHiddenSize, tmp, kHiddenSize, nullptr, x, kHiddenSize, rows, kHiddenSize,
                        n2.weight.data(), n2.bias.data(), static_cast<float>(n2.eps));
    }
  }

  // One product split into row blocks and column groups over the pool (few rows).
  void split_columns(const WeightMat& w, size_t rows, const float* a, size_t lda, float* c, size_t ldc,
                     const float* bias, bool gelu2) {
    std::vector<GemmTile> tiles = plan_gemm_tiles(rows, w.units(k_), workers_, 1, 1);
    parallel_for(tiles.size(), [&](size_t ti) {
      const GemmTile& t = tiles[ti];
      w.apply(t.r1 - t.r0, a + t.r0 * lda, lda, t.c0, t.c1, c + t.r0 * ldc, ldc, bias, gelu2, k_);
    });
  }

  // Masked mean over the real steps (sum in double, then one f32 division by the count).
  void pool(const Chunk& ch, std::vector<EmbeddingVector>& out) {
    const float* x = x_.data();
    for (size_t s = 0; s < ch.count; ++s) {
      const PackedSequence& seq = seqs_[ch.first + s];
      EmbeddingVector& row = out[ch.first + s];
      row.assign(kHiddenSize, 0.0f);
      const size_t n = std::min(seq.real_len, seq.ids.size());
      if (n == 0) continue;
      double acc[kHiddenSize] = {};
      for (size_t t = 0; t < n; ++t) {
        const float* xr = x + (ch.offsets[s] + t) * kHiddenSize;
        for (size_t c = 0; c < kHiddenSize; ++c) acc[c] += xr[c];
      }
      for (size_t c = 0; c < kHiddenSize; ++c) row[c] = static_cast<float>(acc[c]) / static_cast<float>(n);
    }
  }

  const DeltaNetModel& m_;
  const std::vector<LayerPlan>& plans_;
  const std::vector<PackedSequence>& seqs_;
  const CpuKernels& k_;
  const AttentionKernels& att_;
  const size_t workers_;
  Buffer x_, z_, small_tmp_, small_hid_;
  tbb::enumerable_thread_specific<std::vector<float>> head_scratch_, ffn_scratch_;
};

// The first problem of a sequence that the embedding block cannot look up, if any.
std::string check_sequence(const DeltaNetModel& model, const PackedSequence& seq) {
  const size_t vocab = model.embeddings.word_embeddings.weight.dim(0);
  const size_t positions = model.embeddings.position_embeddings.weight.dim(0);
  if (seq.ids.size() > positions)
    return "sequence of " + std::to_string(seq.ids.size()) + " steps exceeds the " + std::to_string(positions) +
           " position embeddings";
  for (uint32_t id : seq.ids)
    if (id >= vocab)
      return "token id " + std::to_string(id) + " is out of range for the " + std::to_string(vocab) +
             " rows of word_embeddings";
  return {};
}

}  // namespace

// Weights are packed once per model, at its first CPU pass, and kept: a call then streams the
// packed panels instead of packing (or handing a BLAS the stored rows, which it packs per call).
struct ForwardCache {
  std::mutex mutex;
  std::shared_ptr<const PlanSet> plans;
};

std::shared_ptr<ForwardCache> make_forward_cache() { return std::make_shared<ForwardCache>(); }

namespace {

// The model's cached plans, built on first use; a model without a cache (assembled by hand) or
// whose weights are not those the cache was built from gets plans of its own.
std::shared_ptr<const PlanSet> model_plans(const DeltaNetModel& model) {
  auto build = [&] {
    auto set = std::make_shared<PlanSet>();
    set->source = plan_source(model);
    set->layers = make_plans(model, cpu_kernels());
    return std::shared_ptr<const PlanSet>(std::move(set));
  };
  if (!model.forward_cache) return build();
  std::lock_guard<std::mutex> lock(model.forward_cache->mutex);
  std::shared_ptr<const PlanSet>& cached = model.forward_cache->plans;
  if (!cached) cached = build();
  return cached->source == plan_source(model) ? cached : build();
}

}  // namespace

Result<std::vector<EmbeddingVector>> embed_packed(const DeltaNetModel& model, const std::vector<PackedSequence>& seqs,
                                                  bool normalize) {
  std::vector<EmbeddingVector> out(seqs.size(), EmbeddingVector(kHiddenSize, 0.0f));
  for (const PackedSequence& seq : seqs) {
    std::string problem = check_sequence(model, seq);
    if (!problem.empty()) return Error::runtime(format_message(forward_errors::kEmbeddings, {problem}));
  }
  // Sequences without real steps pool to zeros whatever the layers do: they are not run.
  std::vector<PackedSequence> work;
  std::vector<size_t> origin;
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i].real_len == 0 || seqs[i].ids.empty()) continue;
    work.push_back(seqs[i]);
    origin.push_back(i);
  }
  // A stopped tokenizer leaves its sequence without steps too: when nothing runs, no layer asks
  // the interruption check, so it is asked here.
  if (work.empty() && interruption_requested()) return interrupted_error();
  if (!work.empty() && model.device.is_cuda()) {
    auto rows = embed_packed_cuda(model, work, normalize);
    if (!rows) return rows.take_error();
    for (size_t j = 0; j < work.size(); ++j) out[origin[j]] = std::move((*rows)[j]);
    return out;  // normalised on the device; rows without real steps stay zero
  }
  if (!work.empty()) {
    std::shared_ptr<const PlanSet> plans;
    try {
      plans = model_plans(model);
    } catch (const std::bad_alloc&) {
      return Error::runtime(format_message(forward_errors::kTensor, {"out of memory"}));
    }
    std::vector<EmbeddingVector> rows(work.size());
    PackedPass pass(model, plans->layers, work);
    size_t i = 0;
    while (i < work.size()) {
      Chunk ch;
      ch.first = i;
      ch.offsets.push_back(0);
      size_t total = 0;
      while (i < work.size() && (ch.count == 0 || total + work[i].ids.size() <= kChunkRows)) {
        total += work[i].ids.size();
        ch.offsets.push_back(total);
        ++ch.count;
        ++i;
      }
      Status st = pass.run(ch, rows);
      if (!st.ok()) return st.error();
    }
    for (size_t j = 0; j < work.size(); ++j) out[origin[j]] = std::move(rows[j]);
  }
  if (normalize)
    for (EmbeddingVector& row : out)
      cpu_kernels().l2_normalize_rows(row.data(), kHiddenSize, row.data(), kHiddenSize, 1, kHiddenSize);
  return out;
}

Result<std::vector<EmbeddingVector>> embed_each_alone(const DeltaNetModel& model, std::span<const std::string_view> texts,
                                                      bool normalize) {
  std::vector<PackedSequence> seqs(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    seqs[i].ids = model_token_ids(model, texts[i]);
    seqs[i].real_len = seqs[i].ids.size();
  }
  return embed_packed(model, seqs, normalize);
}

Result<std::vector<std::vector<float>>> DeltaNetModel::embed_texts(std::span<const std::string> texts, bool normalize,
                                                                   uint64_t batch_size) const {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  const size_t bs = batch_size == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(batch_size, texts.size()));
  std::vector<std::vector<uint32_t>> ids(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ids[i] = model_token_ids(*this, texts[i]);
  // Each text keeps only the padding steps of its batch that can reach its real steps; the
  // batches are independent, so they all run in one packed pass.
  std::vector<PackedSequence> seqs(texts.size());
  for (size_t b0 = 0; b0 < texts.size(); b0 += bs) {
    const size_t b1 = std::min(texts.size(), b0 + bs);
    size_t longest = 0;
    for (size_t i = b0; i < b1; ++i) longest = std::max(longest, ids[i].size());
    for (size_t i = b0; i < b1; ++i) {
      const size_t real = ids[i].size();
      const size_t steps = real == 0 ? 0 : std::min(longest, real + kLookAheadSteps);
      seqs[i].real_len = real;
      seqs[i].ids = std::move(ids[i]);
      seqs[i].ids.resize(steps, 0);
    }
  }
  return embed_packed(*this, seqs, normalize);
}

}  // namespace zir
