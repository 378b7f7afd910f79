// Bodies of the encoder's GPU kernels, written once so that nvcc compiles them into PTX
// (device_kernels.cu wraps each in a __global__ entry) and the host compiler compiles the same
// functions for the tests and the fake driver, which run them thread index by thread index.
// Each kernel is `name(i, args)`: i is the flat thread index, args one plain struct passed by
// value as the kernel's single parameter (same layout for nvcc and the host compiler). Threads
// never share memory or synchronise, so running the indices one after another on the host is
// exactly what the GPU computes. Matrix products are cuBLAS's, not here.
#pragma once

#include <math.h>
#include <stddef.h>

#ifdef __CUDACC__
#define ZIR_HD __host__ __device__
#else
#define ZIR_HD
#endif

namespace zir::cuda::kernels {

// Every kernel, as (name, argument struct). The PTX entry of `name` is "zir_" name; the table
// order is the KernelId order.
#define ZIR_CUDA_KERNELS(X)            \
  X(embed_layer_norm, EmbedArgs)       \
  X(add_layer_norm, AddNormArgs)       \
  X(conv_silu_qkv, ConvArgs)           \
  X(gate_sigmoid, GateArgs)            \
  X(chunk_prepare, ChunkPrepareArgs)   \
  X(chunk_scan, ChunkScanArgs)         \
  X(tril_mask, TrilArgs)               \
  X(chunk_combine, ChunkCombineArgs)   \
  X(attn_output, AttnOutputArgs)       \
  X(bias_gelu2, BiasGelu2Args)         \
  X(masked_mean, PoolArgs)             \
  X(l2_normalize, L2Args)

inline constexpr size_t kHeadSize = 32;  // one attention head's query/key/value width

ZIR_HD inline float sigmoidf(float x) { return 1.0f / (1.0f + expf(-x)); }
ZIR_HD inline float geluf(float z) { return 0.5f * z * (1.0f + erff(z * 0.70710678118654752f)); }

// o[0..n) (already holding the summed input) = LayerNorm(o) * w + b: mean, population variance.
ZIR_HD inline void layer_norm_in_place(float* o, size_t n, const float* w, const float* b, float eps) {
  float s = 0.0f;
  for (size_t c = 0; c < n; ++c) s += o[c];
  const float mean = s / static_cast<float>(n);
  float q = 0.0f;
  for (size_t c = 0; c < n; ++c) {
    const float d = o[c] - mean;
    q += d * d;
  }
  const float inv = 1.0f / sqrtf(q / static_cast<float>(n) + eps);
  for (size_t c = 0; c < n; ++c) o[c] = (o[c] - mean) * inv * w[c] + b[c];
}

// Row i of x [rows, width] = LayerNorm((word[ids[i]] + type0) + pos[i mod steps]).
struct EmbedArgs {
  size_t rows, width, steps;  // steps: the pass's stride in rows per sequence
  const unsigned* ids;
  const float *word, *type0, *pos, *w, *b;
  float eps;
  float* x;
};
ZIR_HD inline void embed_layer_norm(size_t i, const EmbedArgs& a) {
  if (i >= a.rows) return;
  float* o = a.x + i * a.width;
  const float* wr = a.word + static_cast<size_t>(a.ids[i]) * a.width;
  const float* pr = a.pos + (i % a.steps) * a.width;
  for (size_t c = 0; c < a.width; ++c) o[c] = (wr[c] + a.type0[c]) + pr[c];
  layer_norm_in_place(o, a.width, a.w, a.b, a.eps);
}

// Row i of x = LayerNorm(x + (add + add_bias)); add_bias may be null.
struct AddNormArgs {
  size_t rows, width;
  float* x;
  const float* add;
  size_t ld_add;
  const float *add_bias, *w, *b;
  float eps;
};
ZIR_HD inline void add_layer_norm(size_t i, const AddNormArgs& a) {
  if (i >= a.rows) return;
  float* o = a.x + i * a.width;
  const float* ar = a.add + i * a.ld_add;
  for (size_t c = 0; c < a.width; ++c) o[c] = o[c] + (a.add_bias ? ar[c] + a.add_bias[c] : ar[c]);
  layer_norm_in_place(o, a.width, a.w, a.b, a.eps);
}

// The depthwise convolution (taps read without flipping, taps/2 zero steps on both sides of each
// sequence) and SiLU of the q, k and v projections, one thread per (row, projection, channel),
// written head-major: out[p][s][h][t][d] for projection p, sequence s, head h, step t, unit d.
// Rows t at or past a sequence's own step count read as zero and are written as zero.
struct ConvArgs {
  size_t count;        // rows * 3 * channels
  size_t channels;     // 384
  size_t heads;        // channels / 32
  size_t steps;        // rows per sequence in the pass
  const unsigned* seq_steps;  // each sequence's own step count
  const float* z;      // projections: q at column 0, k at channels, v at 2 * channels
  size_t ldz;
  const float* weight[3];  // [channels][taps] per projection
  const float* bias[3];
  size_t taps;
  unsigned silu;
  size_t plane;        // rows * channels: floats per projection in out
  float* out;
};
ZIR_HD inline void conv_silu_qkv(size_t i, const ConvArgs& a) {
  if (i >= a.count) return;
  const size_t c = i % a.channels;
  const size_t p = (i / a.channels) % 3;
  const size_t row = i / (3 * a.channels);
  const size_t s = row / a.steps, t = row % a.steps;
  const long len = static_cast<long>(a.seq_steps[s]);
  float acc = 0.0f;
  if (static_cast<long>(t) < len) {
    const long pad = a.taps > 1 ? static_cast<long>(a.taps / 2) : 0;
    const float* col = a.z + s * a.steps * a.ldz + p * a.channels + c;
    acc = a.bias[p][c];
    for (size_t r = 0; r < a.taps; ++r) {
      const long src = static_cast<long>(t) + static_cast<long>(r) - pad;
      if (src < 0 || src >= len) continue;
      acc += col[static_cast<size_t>(src) * a.ldz] * a.weight[p][c * a.taps + r];
    }
    if (a.silu) acc = acc * sigmoidf(acc);
  }
  const size_t h = c / kHeadSize, d = c % kHeadSize;
  a.out[p * a.plane + ((s * a.heads + h) * a.steps + t) * kHeadSize + d] = acc;
}

// sigmoid of the beta, fast-gate and slow-gate projections (3 * heads columns from col0),
// written head-major: out[g][s][h][t].
struct GateArgs {
  size_t count;  // rows * 3 * heads
  size_t heads, steps;
  const float* z;
  size_t ldz, col0;
  size_t plane;  // rows * heads
  float* out;
};
ZIR_HD inline void gate_sigmoid(size_t i, const GateArgs& a) {
  if (i >= a.count) return;
  const size_t j = i % (3 * a.heads), row = i / (3 * a.heads);
  const size_t g = j / a.heads, h = j % a.heads;
  const size_t s = row / a.steps, t = row % a.steps;
  a.out[g * a.plane + (s * a.heads + h) * a.steps + t] = sigmoidf(a.z[row * a.ldz + a.col0 + j]);
}

// The delta-rule attention runs chunk by chunk (kChunk steps) on 32 x 32 blocks: every array
// below holds, per head tile, its steps padded to whole chunks (rows of 32 floats), so block c
// of a tile starts at (tile * chunks + c) * 1024 in all of them.
inline constexpr size_t kChunk = 32;

// Per (head tile, padded step): the L2-normalised query and key, the value scaled by beta, and
// beta itself; zero for the padding steps past the tile's own.
struct ChunkPrepareArgs {
  size_t count;        // tiles * padded steps
  size_t steps;        // steps of a tile in q, k, v and beta
  size_t padded;       // steps rounded up to whole chunks
  const float *q, *k, *v, *beta;
  float *qn, *kn, *vb, *bp;
};
ZIR_HD inline void chunk_prepare(size_t i, const ChunkPrepareArgs& a) {
  if (i >= a.count) return;
  const size_t tile = i / a.padded, t = i % a.padded;
  float* qo = a.qn + i * kHeadSize;
  float* ko = a.kn + i * kHeadSize;
  float* vo = a.vb + i * kHeadSize;
  if (t >= a.steps) {
    for (size_t d = 0; d < kHeadSize; ++d) qo[d] = ko[d] = vo[d] = 0.0f;
    a.bp[i] = 0.0f;
    return;
  }
  const size_t src = tile * a.steps + t;
  const float* qi = a.q + src * kHeadSize;
  const float* ki = a.k + src * kHeadSize;
  const float* vi = a.v + src * kHeadSize;
  float sq = 0.0f, sk = 0.0f;
  for (size_t d = 0; d < kHeadSize; ++d) {
    sq += qi[d] * qi[d];
    sk += ki[d] * ki[d];
  }
  float dq = sqrtf(sq), dk = sqrtf(sk);
  dq = dq < 1e-12f ? 1e-12f : dq;
  dk = dk < 1e-12f ? 1e-12f : dk;
  const float iq = 1.0f / dq, ik = 1.0f / dk, bi = a.beta[src];
  for (size_t d = 0; d < kHeadSize; ++d) {
    qo[d] = qi[d] * iq;
    ko[d] = ki[d] * ik;
    vo[d] = vi[d] * bi;
  }
  a.bp[i] = bi;
}

// Exclusive running sums over a tile's chunks of its 32 x 32 blocks, in place, for one or two
// arrays: block c becomes the sum of blocks 0 .. c-1 (the state at the chunk's start).
struct ChunkScanArgs {
  size_t count;   // tiles * 1024
  size_t chunks;  // chunks per tile
  float *first, *second;  // second may be null
};
ZIR_HD inline void chunk_scan(size_t i, const ChunkScanArgs& a) {
  if (i >= a.count) return;
  const size_t block = kChunk * kHeadSize;
  const size_t base = (i / block) * a.chunks * block + i % block;
  float* arrays[2] = {a.first, a.second};
  for (float* m : arrays) {
    if (m == nullptr) continue;
    float run = 0.0f;
    for (size_t c = 0; c < a.chunks; ++c) {
      const float x = m[base + c * block];
      m[base + c * block] = run;
      run += x;
    }
  }
}

// x = beta x + sign y per row of 32, over the sum x of two products: E = beta (K C + G K) - K
// (y = K, sign -1) and U = V_B + beta (K D + M V_B) (y = V_B, sign 1).
struct ChunkCombineArgs {
  size_t count;  // rows * 32
  const float *bp, *y;
  float sign;
  float* x;
};
ZIR_HD inline void chunk_combine(size_t i, const ChunkCombineArgs& a) {
  if (i >= a.count) return;
  a.x[i] = a.bp[i / kHeadSize] * a.x[i] + a.sign * a.y[i];
}

// Zeroes m[r][j] for j >= r + offset in each steps x steps block (offset 0: strictly lower
// triangle kept; 1: lower triangle with the diagonal).
struct TrilArgs {
  size_t count;  // blocks * steps * steps
  size_t steps, offset;
  float* m;
};
ZIR_HD inline void tril_mask(size_t i, const TrilArgs& a) {
  if (i >= a.count) return;
  const size_t j = i % a.steps, r = (i / a.steps) % a.steps;
  if (j >= r + a.offset) a.m[i] = 0.0f;
}

// Per (head tile, step): o = (fast F) 0.1 + (slow G) 0.9, F and G the two branches' sums (in
// closed form P V_B and P U), then the gated RMS norm
// o * rsqrt(mean(o^2) + eps) * w * sigmoid(g), written to the head's columns of its row.
struct AttnOutputArgs {
  size_t count;       // tiles * steps
  size_t first_tile;  // tile number of the slice's first tile: tile = sequence * heads + head
  size_t heads, steps;
  size_t fg_steps;    // rows per tile in fg (steps padded to whole chunks)
  const float* fg;    // [tile][fg_steps][64]: the fast branch's sum in 0..31, the slow one's in 32..63
  const float *fast, *slow;  // [tile][step], from the slice's first tile
  const float* g;     // gate input: row r, head h at g[r * ldg + h * 32]
  size_t ldg;
  const float* norm_w;
  float eps;
  float* out;         // row r, head h at out[r * ldo + h * 32]
  size_t ldo;
};
ZIR_HD inline void attn_output(size_t i, const AttnOutputArgs& a) {
  if (i >= a.count) return;
  const size_t tile = a.first_tile + i / a.steps, t = i % a.steps;
  const size_t s = tile / a.heads, h = tile % a.heads;
  const size_t row = s * a.steps + t;
  const float fg = a.fast[i], sg = a.slow[i];
  const float* f = a.fg + ((i / a.steps) * a.fg_steps + t) * 2 * kHeadSize;
  float o[kHeadSize];
  float ss = 0.0f;
  for (size_t d = 0; d < kHeadSize; ++d) {
    o[d] = (f[d] * fg) * 0.1f + (f[kHeadSize + d] * sg) * 0.9f;
    ss += o[d] * o[d];
  }
  const float inv = 1.0f / sqrtf(ss / static_cast<float>(kHeadSize) + a.eps);
  const float* gr = a.g + row * a.ldg + h * kHeadSize;
  float* orow = a.out + row * a.ldo + h * kHeadSize;
  for (size_t d = 0; d < kHeadSize; ++d) orow[d] = o[d] * inv * a.norm_w[d] * sigmoidf(gr[d]);
}

// h = GELU(GELU(h + bias)), exact (erf) GELU twice, over rows of `cols` values.
struct BiasGelu2Args {
  size_t count;  // rows * cols
  size_t cols;
  const float* bias;
  float* h;
};
ZIR_HD inline void bias_gelu2(size_t i, const BiasGelu2Args& a) {
  if (i >= a.count) return;
  const float z = a.h[i] + a.bias[i % a.cols];
  a.h[i] = geluf(geluf(z));
}

// out[s][c] = mean of x over the first real[s] steps of sequence s (zero when it has none);
// the sum is taken in double and divided once in f32.
struct PoolArgs {
  size_t count;  // sequences * width
  size_t width, steps;
  const unsigned* real;
  const float* x;
  float* out;
};
ZIR_HD inline void masked_mean(size_t i, const PoolArgs& a) {
  if (i >= a.count) return;
  const size_t s = i / a.width, c = i % a.width;
  const size_t n = a.real[s];
  double acc = 0.0;
  for (size_t t = 0; t < n; ++t) acc += a.x[(s * a.steps + t) * a.width + c];
  a.out[i] = n == 0 ? 0.0f : static_cast<float>(acc) / static_cast<float>(n);
}

// Row i scaled to unit L2 norm, the norm clamped to [1e-12, largest f32] (zero rows stay zero).
struct L2Args {
  size_t rows, width;
  float* x;
};
ZIR_HD inline void l2_normalize(size_t i, const L2Args& a) {
  if (i >= a.rows) return;
  float* r = a.x + i * a.width;
  float s = 0.0f;
  for (size_t c = 0; c < a.width; ++c) s += r[c] * r[c];
  float d = sqrtf(s);
  if (d < 1e-12f) d = 1e-12f;
  if (d > 3.40282347e38f) d = 3.40282347e38f;
  const float inv = 1.0f / d;
  for (size_t c = 0; c < a.width; ++c) r[c] = r[c] * inv;
}

}  // namespace zir::cuda::kernels
