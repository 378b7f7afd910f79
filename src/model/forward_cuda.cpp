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
//   (at most CudaPassLimits::attention_floats of scratch, linear in L) 10 launches and 15
//   strided-batched products over all chunks of all its tiles, the output product, 2 norm
//   launches, 2 feed-forward products and 1 GELU launch;
//   1 pooling launch and 1 normalisation launch when asked.
// With one slice that is 93 kernel launches and 150 cuBLAS products per pass, whatever b is.
#include <algorithm>
#include <cstring>

#include "common/interrupt.h"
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
    chunks_ = (l_ + kern::kChunk - 1) / kern::kChunk;
    lc_ = chunks_ * kern::kChunk;
    slice_ = std::clamp<size_t>(limits_.attention_floats / tile_floats(), 1, tiles_);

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
    // The work is queued asynchronously: stopping between layers stops queueing more of it.
    for (size_t i = 0; i < kNumLayers; ++i) {
      if (interruption_requested()) return interrupted_error();
      if (Status st = layer(i); !st) return st;
    }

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
    const size_t rows = slice_ * lc_, tile_rows = rows * kHeadDim;  // floats of one [rows, 32] array
    const size_t qn = region(tile_rows), kn = region(tile_rows), vb = region(tile_rows), bp = region(rows);
    const size_t e = region(tile_rows), u = region(tile_rows), sq = region(tile_rows);
    const size_t c = region(tile_rows), s1 = region(tile_rows), d = region(tile_rows), s3 = region(tile_rows);
    const size_t fg = region(2 * tile_rows);
    auto arena = cuda::CudaTensor::allocate(handle_, {total});
    if (!arena) return arena.take_error();
    arena_ = std::move(arena).value();
    float* base = arena_.floats();
    x_ = base + x, z_ = base + z, qkv_ = base + qkv, gates_ = base + gates, tmp_ = base + tmp, hid_ = base + hid;
    pooled_ = base + pooled_offset_;
    qn_ = base + qn, kn_ = base + kn, vb_ = base + vb, bp_ = base + bp, e_ = base + e, u_ = base + u;
    sq_ = base + sq, c_ = base + c, s1_ = base + s1, d_ = base + d, s3_ = base + s3, fg_ = base + fg;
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

  // Attention scratch floats of one (sequence, head) tile.
  size_t tile_floats() const { return lc_ * (12 * kHeadDim + 1); }

  // Delta-rule attention of `n` (sequence, head) tiles from tile t0, chunk by chunk as the CPU
  // kernel computes it (model/attention_kernel_impl.h), but with every chunk of every tile at
  // once: the states at each chunk's start are running sums over the earlier chunks, and only
  // the key-side state C feeds E, so each state is one batched product and one scan.
  //   C  = scan(K^T K),  S1 = scan(K^T V_B)
  //   G  = strictly-lower(K K^T),  E = beta (K C + G K) - K
  //   D  = scan(E^T V_B),  M = strictly-lower(K E^T),  U = V_B + beta (K D + M V_B)
  //   S3 = scan(K^T U),  P = lower-with-diagonal(Q K^T)
  //   o  = 0.1 fast (Q S1 + P V_B) + 0.9 slow (Q S3 + P U)
  Status delta_rule_slice(const DeltaNetLayer& L, size_t t0, size_t n) {
    const size_t l = l_, hd = kHeadDim, ck = kern::kChunk;
    const size_t blocks = n * chunks_;
    const auto block = static_cast<long long>(ck * hd), wide = 2 * block;
    const size_t plane = rows_ * kHiddenSize, gate_plane = rows_ * kNumHeads;
    const size_t rows = n * lc_;
    auto product = [&](const float* a, bool ta, const float* b, bool tb, float* c, bool acc = false) {
      return cuda::gemm(dev_, ck, hd, hd, 1.0f, {a, hd, ta, block}, {b, hd, tb, block}, c, hd, block, blocks, acc);
    };
    auto into_fg = [&](const float* a, const float* b, size_t col, bool acc) {
      return cuda::gemm(dev_, ck, hd, hd, 1.0f, {a, hd, false, block}, {b, hd, false, block}, fg_ + col, 2 * hd,
                        wide, blocks, acc);
    };
    auto scan = [&](float* first, float* second) {
      kern::ChunkScanArgs args{n * ck * hd, chunks_, first, second};
      return dev_.launch(KernelId::chunk_scan, args.count, &args);
    };
    auto tril = [&](size_t offset) {
      kern::TrilArgs args{blocks * ck * ck, ck, offset, sq_};
      return dev_.launch(KernelId::tril_mask, args.count, &args);
    };
    kern::ChunkPrepareArgs prep{rows,
                                l,
                                lc_,
                                qkv_ + t0 * l * hd,
                                qkv_ + plane + t0 * l * hd,
                                qkv_ + 2 * plane + t0 * l * hd,
                                gates_ + t0 * l,
                                qn_,
                                kn_,
                                vb_,
                                bp_};
    kern::ChunkCombineArgs e{rows * hd, bp_, kn_, -1.0f, e_};
    kern::ChunkCombineArgs u{rows * hd, bp_, vb_, 1.0f, u_};
    Status st = dev_.launch(KernelId::chunk_prepare, prep.count, &prep);
    if (st) st = product(kn_, true, kn_, false, c_);
    if (st) st = product(kn_, true, vb_, false, s1_);
    if (st) st = scan(c_, s1_);
    if (st) st = product(kn_, false, kn_, true, sq_);
    if (st) st = tril(0);
    if (st) st = product(kn_, false, c_, false, e_);
    if (st) st = product(sq_, false, kn_, false, e_, /*acc=*/true);
    if (st) st = dev_.launch(KernelId::chunk_combine, e.count, &e);
    if (st) st = product(e_, true, vb_, false, d_);
    if (st) st = scan(d_, nullptr);
    if (st) st = product(kn_, false, e_, true, sq_);
    if (st) st = tril(0);
    if (st) st = product(kn_, false, d_, false, u_);
    if (st) st = product(sq_, false, vb_, false, u_, /*acc=*/true);
    if (st) st = dev_.launch(KernelId::chunk_combine, u.count, &u);
    if (st) st = product(kn_, true, u_, false, s3_);
    if (st) st = scan(s3_, nullptr);
    if (st) st = product(qn_, false, kn_, true, sq_);
    if (st) st = tril(1);
    if (st) st = into_fg(qn_, s1_, 0, false);
    if (st) st = into_fg(sq_, vb_, 0, true);
    if (st) st = into_fg(qn_, s3_, hd, false);
    if (st) st = into_fg(sq_, u_, hd, true);
    if (!st) return st;
    kern::AttnOutputArgs out{n * l,
                             t0,
                             kNumHeads,
                             l,
                             lc_,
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
  size_t b_ = 0, l_ = 0, rows_ = 0, tiles_ = 0, slice_ = 0, pooled_offset_ = 0, chunks_ = 0, lc_ = 0;
  const unsigned *steps_ = nullptr, *real_ = nullptr, *ids_ = nullptr;
  cuda::CudaTensor arena_;
  float *x_ = nullptr, *z_ = nullptr, *qkv_ = nullptr, *gates_ = nullptr, *tmp_ = nullptr, *hid_ = nullptr,
        *pooled_ = nullptr;
  // Attention scratch of one slice, [tile][padded step][32] unless noted.
  float *qn_ = nullptr, *kn_ = nullptr, *vb_ = nullptr, *bp_ = nullptr /* [tile][padded step] */, *e_ = nullptr,
        *u_ = nullptr, *sq_ = nullptr /* 32 x 32 per chunk: G, M, then P */, *c_ = nullptr, *s1_ = nullptr,
        *d_ = nullptr, *s3_ = nullptr /* 32 x 32 states per chunk */, *fg_ = nullptr /* [..][64] */;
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
    if (interruption_requested()) return interrupted_error();
    CudaPass pass(model, limits);
    if (Status st = pass.run(sorted, i, count, normalize, rows); !st) return st.take_error();
    i += count;
  }
  std::vector<EmbeddingVector> out(seqs.size());
  for (size_t j = 0; j < order.size(); ++j) out[order[j]] = std::move(rows[j]);
  return out;
}

}  // namespace zir
