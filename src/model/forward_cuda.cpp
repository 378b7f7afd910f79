// The encoder's packed pass on the model's GPU: the same contract as the CPU pass (one pooled
// row per sequence, each sequence run on its own), built from cuBLAS products and the kernels of
// tensor/cuda/device_kernels.h, all queued on the device's stream.
//
// A pass takes sequences of similar length, up to CudaPassLimits::pass_rows rows, each padded to
// the pass's longest (b sequences x L steps, row = sequence * L + step). Padding rows are ordinary
// rows for the row-wise steps; the convolution reads each sequence only up to its own step count
// and the causal attention never lets a later step reach an earlier one, so they change no real
// step.
// Per pass: one upload (step counts, real counts, ids), one download (the pooled rows), and
//   1 embedding launch;
//   per layer: 7 projection products, the convolution and gate launches, per attention slice
//   (at most CudaPassLimits::attention_floats of l x l scratch) 5 launches and 5 strided-batched
//   products, the output product, 2 norm launches, 2 feed-forward products and 1 GELU launch;
//   1 pooling launch and 1 normalisation launch when asked.
// With one slice that is 63 kernel launches and 90 cuBLAS products per pass, whatever b is.
#include <algorithm>
#include <cstring>

#include "model/forward.h"
#include "tensor/cuda/cuda_tensor.h"

namespace zir {

namespace {

namespace kern = cuda::kernels;
using cuda::GemmOperand;
using cuda::KernelId;

constexpr size_t kGates = 3 * kNumHeads;
constexpr size_t kZCols = 4 * kHiddenSize + kGates;  // q, k, v, g, then beta, fast and slow gates
constexpr size_t kColG = 3 * kHiddenSize, kColGates = 4 * kHiddenSize;
constexpr size_t kAlign = 64;  // floats: every scratch region starts 256-byte aligned

const float* dev(const Tensor& t) { return t.device_storage()->floats(); }

size_t aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

Error failed(std::string_view pattern, const Error& e) { return Error::runtime(format_message(pattern, {e.message})); }
Error failed(std::string_view pattern, size_t layer, const Error& e) {
  return Error::runtime(format_message(pattern, {std::to_string(layer), e.message}));
}

class CudaPass {
 public:
  CudaPass(const DeltaNetModel& model, const CudaPassLimits& limits)
      : m_(model), limits_(limits), handle_(model.device.cuda_handle()), dev_(*handle_) {}

  // Runs sequences [first, first + count) and writes their pooled rows into out.
  Status run(const std::vector<PackedSequence>& seqs, size_t first, size_t count, bool normalize,
             std::vector<EmbeddingVector>& out) {
    b_ = count;
    l_ = 0;
    for (size_t s = first; s < first + count; ++s) l_ = std::max(l_, seqs[s].ids.size());
    rows_ = b_ * l_;
    tiles_ = b_ * kNumHeads;
    const size_t per_tile = 3 * l_ * kHeadDim + 2 * l_ * 2 * kHeadDim + 2 * l_ * l_;
    slice_ = std::clamp<size_t>(limits_.attention_floats / per_tile, 1, tiles_);

    // Step counts, real counts and the ids (padding id 0), as u32, in one upload.
    std::vector<uint32_t> host(2 * b_ + rows_, 0);
    for (size_t s = 0; s < b_; ++s) {
      const PackedSequence& seq = seqs[first + s];
      host[s] = static_cast<uint32_t>(seq.ids.size());
      host[b_ + s] = static_cast<uint32_t>(std::min(seq.real_len, seq.ids.size()));
      std::copy(seq.ids.begin(), seq.ids.end(), host.begin() + static_cast<std::ptrdiff_t>(2 * b_ + s * l_));
    }
    auto up = cuda::CudaTensor::from_host_bytes(handle_, {host.size()}, host.data());
    if (!up) return failed(forward_errors::kTensor, up.error());
    steps_ = reinterpret_cast<const unsigned*>(up->floats());
    real_ = steps_ + b_;
    ids_ = steps_ + 2 * b_;
    if (Status st = allocate(); !st) return failed(forward_errors::kTensor, st.error());

    if (Status st = embed(); !st) return failed(forward_errors::kEmbeddings, st.error());
    for (size_t i = 0; i < kNumLayers; ++i)
      if (Status st = layer(i); !st) return st;

    kern::PoolArgs pool{b_ * kHiddenSize, kHiddenSize, l_, real_, x_, pooled_};
    if (Status st = dev_.launch(KernelId::masked_mean, pool.count, &pool); !st)
      return failed(forward_errors::kSum, st.error());
    if (normalize) {
      kern::L2Args l2{b_, kHiddenSize, pooled_};
      if (Status st = dev_.launch(KernelId::l2_normalize, b_, &l2); !st)
        return failed(forward_errors::kL2Norm, st.error());
    }
    std::vector<float> rows(b_ * kHiddenSize);
    if (Status st = arena_.to_host(pooled_offset_, rows.size(), rows.data()); !st)
      return failed(forward_errors::kToVec, st.error());
    for (size_t s = 0; s < b_; ++s)
      out[first + s].assign(rows.begin() + static_cast<std::ptrdiff_t>(s * kHiddenSize),
                            rows.begin() + static_cast<std::ptrdiff_t>((s + 1) * kHiddenSize));
    return {};
  }

 private:
  // One device allocation per pass, cut into the pass's buffers.
  Status allocate() {
    size_t total = 0;
    auto region = [&](size_t floats) {
      const size_t at = total;
      total += aligned(floats);
      return at;
    };
    const size_t x = region(rows_ * kHiddenSize), z = region(rows_ * kZCols);
    const size_t qkv = region(3 * rows_ * kHiddenSize), gates = region(3 * rows_ * kNumHeads);
    const size_t tmp = region(rows_ * kHiddenSize), hid = region(rows_ * kFfnWidth);
    pooled_offset_ = region(b_ * kHiddenSize);
    const size_t qn = region(slice_ * l_ * kHeadDim), kn = region(slice_ * l_ * kHeadDim);
    const size_t kb = region(slice_ * l_ * kHeadDim), vbu = region(slice_ * l_ * 2 * kHeadDim);
    const size_t fg = region(slice_ * l_ * 2 * kHeadDim), a = region(slice_ * l_ * l_), t = region(slice_ * l_ * l_);
    auto arena = cuda::CudaTensor::allocate(handle_, {total});
    if (!arena) return arena.take_error();
    arena_ = std::move(arena).value();
    float* base = arena_.floats();
    x_ = base + x, z_ = base + z, qkv_ = base + qkv, gates_ = base + gates, tmp_ = base + tmp, hid_ = base + hid;
    pooled_ = base + pooled_offset_;
    qn_ = base + qn, kn_ = base + kn, kb_ = base + kb, vbu_ = base + vbu, fg_ = base + fg, a_ = base + a,
    t_ = base + t;
    return {};
  }

  // out[rows, n] (row stride ldo) = in[rows, k] (row stride ldi) * W^T for W [n, k].
  Status linear(const float* in, size_t ldi, const Linear& l, float* out, size_t ldo) {
    const size_t n = l.weight.dim(0), k = l.weight.dim(1);
    return cuda::gemm(dev_, rows_, n, k, 1.0f, {in, ldi}, {dev(l.weight), k, true}, out, ldo);
  }

  Status embed() {
    const Embeddings& e = m_.embeddings;
    kern::EmbedArgs args{rows_,
                         kHiddenSize,
                         l_,
                         ids_,
                         dev(e.word_embeddings.weight),
                         dev(e.token_type_embeddings.weight),
                         dev(e.position_embeddings.weight),
                         dev(e.layer_norm.weight),
                         dev(e.layer_norm.bias),
                         static_cast<float>(e.layer_norm.eps),
                         x_};
    return dev_.launch(KernelId::embed_layer_norm, rows_, &args);
  }

  Status layer(size_t i) {
    const DeltaNetLayer& L = m_.deltanet_layers[i];
    if (Status st = attention(L); !st) return failed(forward_errors::kLayer, i, st.error());

    const LayerNorm& n1 = m_.deltanet_norms[i];
    kern::AddNormArgs norm1{rows_, kHiddenSize, x_, tmp_, kHiddenSize, nullptr,
                            dev(n1.weight), dev(n1.bias), static_cast<float>(n1.eps)};
    if (Status st = dev_.launch(KernelId::add_layer_norm, rows_, &norm1); !st)
      return failed(forward_errors::kNorm, i, st.error());

    const Linear& f1 = m_.ffn_intermediates[i];
    Status st = linear(x_, kHiddenSize, f1, hid_, kFfnWidth);
    kern::BiasGelu2Args gelu{rows_ * kFfnWidth, kFfnWidth, dev(*f1.bias), hid_};
    if (st) st = dev_.launch(KernelId::bias_gelu2, gelu.count, &gelu);
    if (!st) return failed(forward_errors::kFfnIntermediate, i, st.error());

    const Linear& f2 = m_.ffn_outputs[i];
    if (Status s2 = linear(hid_, kFfnWidth, f2, tmp_, kHiddenSize); !s2)
      return failed(forward_errors::kFfnOutput, i, s2.error());
    const LayerNorm& n2 = m_.ffn_norms[i];
    kern::AddNormArgs norm2{rows_, kHiddenSize, x_, tmp_, kHiddenSize, dev(*f2.bias),
                            dev(n2.weight), dev(n2.bias), static_cast<float>(n2.eps)};
    if (Status s3 = dev_.launch(KernelId::add_layer_norm, rows_, &norm2); !s3)
      return failed(forward_errors::kFfnNorm, i, s3.error());
    return {};
  }

  // Projections, convolution, gates, delta-rule attention with the gated norm, and o_proj into tmp.
  Status attention(const DeltaNetLayer& L) {
    const std::pair<const Linear*, size_t> projections[] = {
        {&L.q_proj, 0},         {&L.k_proj, kHiddenSize},           {&L.v_proj, 2 * kHiddenSize},
        {&L.g_proj, kColG},     {&L.b_proj, kColGates},             {&L.fast_gate_proj, kColGates + kNumHeads},
        {&L.slow_gate_proj, kColGates + 2 * kNumHeads}};
    for (const auto& [lin, col] : projections)
      if (Status st = linear(x_, kHiddenSize, *lin, z_ + col, kZCols); !st) return st;

    // The loader gives the three convolutions the same taps and activation.
    kern::ConvArgs conv{rows_ * 3 * kHiddenSize,
                        kHiddenSize,
                        kNumHeads,
                        l_,
                        steps_,
                        z_,
                        kZCols,
                        {dev(L.q_conv1d.weight), dev(L.k_conv1d.weight), dev(L.v_conv1d.weight)},
                        {dev(L.q_conv1d.bias), dev(L.k_conv1d.bias), dev(L.v_conv1d.bias)},
                        static_cast<size_t>(L.q_conv1d.kernel_size),
                        L.q_conv1d.activation ? 1u : 0u,
                        rows_ * kHiddenSize,
                        qkv_};
    if (Status st = dev_.launch(KernelId::conv_silu_qkv, conv.count, &conv); !st) return st;
    kern::GateArgs gates{rows_ * kGates, kNumHeads, l_, z_, kZCols, kColGates, rows_ * kNumHeads, gates_};
    if (Status st = dev_.launch(KernelId::gate_sigmoid, gates.count, &gates); !st) return st;

    for (size_t t0 = 0; t0 < tiles_; t0 += slice_)
      if (Status st = delta_rule_slice(L, t0, std::min(slice_, tiles_ - t0)); !st) return st;
    // The gated norm wrote each head's output over the q columns of z, which nothing reads later.
    return linear(z_, kZCols, L.o_proj, tmp_, kHiddenSize);
  }

  // Delta-rule attention of `n` (sequence, head) tiles from tile t0, in closed form:
  //   A = strictly-lower(-(K_B K^T)),  T = A + strictly-lower(A A^T) + I,  U = T V_B,
  //   P = lower-with-diagonal(Q K^T),  o = 0.1 fast (P V_B) + 0.9 slow (P U).
  Status delta_rule_slice(const DeltaNetLayer& L, size_t t0, size_t n) {
    const size_t l = l_, hd = kHeadDim;
    const auto head = static_cast<long long>(l * hd), wide = static_cast<long long>(l * 2 * hd);
    const auto square = static_cast<long long>(l * l);
    const size_t plane = rows_ * kHiddenSize, gate_plane = rows_ * kNumHeads;
    kern::AttnPrepareArgs prep{n * l,
                               qkv_ + t0 * l * hd,
                               qkv_ + plane + t0 * l * hd,
                               qkv_ + 2 * plane + t0 * l * hd,
                               gates_ + t0 * l,
                               qn_,
                               kn_,
                               kb_,
                               vbu_};
    if (Status st = dev_.launch(KernelId::attn_prepare, prep.count, &prep); !st) return st;
    // A
    if (Status st = cuda::gemm(dev_, l, l, hd, -1.0f, {kb_, hd, false, head}, {kn_, hd, true, head}, a_, l, square, n);
        !st)
      return st;
    kern::TrilArgs strict{n * l * l, l, 0, a_};
    if (Status st = dev_.launch(KernelId::tril_mask, strict.count, &strict); !st) return st;
    // T, over A A^T
    if (Status st = cuda::gemm(dev_, l, l, l, 1.0f, {a_, l, false, square}, {a_, l, true, square}, t_, l, square, n);
        !st)
      return st;
    kern::DeltaTArgs tt{n * l * l, l, a_, t_};
    if (Status st = dev_.launch(KernelId::delta_t, tt.count, &tt); !st) return st;
    // U = T V_B, beside V_B
    if (Status st = cuda::gemm(dev_, l, hd, l, 1.0f, {t_, l, false, square}, {vbu_, 2 * hd, false, wide}, vbu_ + hd,
                               2 * hd, wide, n);
        !st)
      return st;
    // P, over A
    if (Status st = cuda::gemm(dev_, l, l, hd, 1.0f, {qn_, hd, false, head}, {kn_, hd, true, head}, a_, l, square, n);
        !st)
      return st;
    kern::TrilArgs lower{n * l * l, l, 1, a_};
    if (Status st = dev_.launch(KernelId::tril_mask, lower.count, &lower); !st) return st;
    // [P V_B | P U]
    if (Status st = cuda::gemm(dev_, l, 2 * hd, l, 1.0f, {a_, l, false, square}, {vbu_, 2 * hd, false, wide}, fg_,
                               2 * hd, wide, n);
        !st)
      return st;
    kern::AttnOutputArgs out{n * l,
                             t0,
                             kNumHeads,
                             l,
                             fg_,
                             gates_ + gate_plane + t0 * l,
                             gates_ + 2 * gate_plane + t0 * l,
                             z_ + kColG,
                             kZCols,
                             dev(L.o_norm.weight),
                             static_cast<float>(L.o_norm.eps),
                             z_,
                             kZCols};
    return dev_.launch(KernelId::attn_output, out.count, &out);
  }

  const DeltaNetModel& m_;
  const CudaPassLimits limits_;
  std::shared_ptr<cuda::CudaDevice> handle_;
  const cuda::CudaDevice& dev_;
  size_t b_ = 0, l_ = 0, rows_ = 0, tiles_ = 0, slice_ = 0, pooled_offset_ = 0;
  const unsigned *steps_ = nullptr, *real_ = nullptr, *ids_ = nullptr;
  cuda::CudaTensor arena_;
  float *x_ = nullptr, *z_ = nullptr, *qkv_ = nullptr, *gates_ = nullptr, *tmp_ = nullptr, *hid_ = nullptr,
        *pooled_ = nullptr;
  float *qn_ = nullptr, *kn_ = nullptr, *kb_ = nullptr, *vbu_ = nullptr, *fg_ = nullptr, *a_ = nullptr,
        *t_ = nullptr;
};

}  // namespace

Result<std::vector<EmbeddingVector>> embed_packed_cuda(const DeltaNetModel& model,
                                                       const std::vector<PackedSequence>& seqs, bool normalize,
                                                       const CudaPassLimits& limits) {
  // Sequences are run on their own whatever they are grouped with, so passes take them by length:
  // consecutive in that order while the pass stays within the row limit and its padding at most
  // doubles its rows.
  std::vector<size_t> order(seqs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return seqs[a].ids.size() < seqs[b].ids.size(); });
  std::vector<PackedSequence> sorted(seqs.size());
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = seqs[order[i]];

  std::vector<EmbeddingVector> rows(seqs.size());
  size_t i = 0;
  while (i < sorted.size()) {
    size_t count = 0, longest = 0, steps = 0;
    while (i + count < sorted.size()) {
      const size_t len = sorted[i + count].ids.size();  // the longest so far: sorted by length
      const size_t padded = (count + 1) * std::max(longest, len);
      if (count > 0 && (padded > limits.pass_rows || padded > 2 * (steps + len))) break;
      longest = std::max(longest, len);
      steps += len;
      ++count;
    }
    CudaPass pass(model, limits);
    if (Status st = pass.run(sorted, i, count, normalize, rows); !st) return st.take_error();
    i += count;
  }
  std::vector<EmbeddingVector> out(seqs.size());
  for (size_t j = 0; j < order.size(); ++j) out[order[j]] = std::move(rows[j]);
  return out;
}

}  // namespace zir
