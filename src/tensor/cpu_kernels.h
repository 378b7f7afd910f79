// The CPU kernel table of the tensor layer: the fused element-wise and row-wise loops that run
// between matrix products (norms, activations, the depthwise convolution). One table per
// instruction-set file; cpu_kernels() hands out the one for cpu_level(). Matrix products are in
// gemm.h. Strides (ld*) count floats between consecutive rows.
#pragma once

#include <cstddef>

#include "common/cpu_level.h"

namespace zir {

struct CpuKernels {
  // out = LayerNorm(x + add + add_bias) over rows of n values: mean, population variance,
  // (v + eps) square root, scale by w, shift by b. add and add_bias may be null. out may be x.
  void (*add_layer_norm)(const float* x, size_t ldx, const float* add, size_t ldadd, const float* add_bias,
                         float* out, size_t ldo, size_t rows, size_t n, const float* w, const float* b,
                         float eps);
  // h = GELU(GELU(h + bias)) in place, exact (erf) GELU applied twice; bias may be null.
  void (*bias_gelu2)(float* h, size_t ldh, size_t rows, size_t cols, const float* bias);
  // Depthwise cross-correlation over time, K taps, K/2 zero steps of padding on both sides,
  // first l steps kept: out[t][c] = bias[c] + sum_r taps[r][c] * x[t + r - K/2][c], then SiLU
  // when silu is set. taps is [K][channels] with row stride ldtaps. out must not overlap x.
  void (*conv1d)(const float* x, size_t ldx, size_t l, size_t channels, const float* taps, size_t ldtaps, size_t k,
                 const float* bias, bool silu, float* out, size_t ldo);
  // out = 1 / (1 + exp(-x)); out may be x.
  void (*sigmoid)(const float* x, float* out, size_t n);
  // Each row scaled to unit L2 norm, the norm clamped below at 1e-12 (zero rows stay zero).
  void (*l2_normalize_rows)(const float* x, size_t ldx, float* out, size_t ldo, size_t rows, size_t n);
  // Matrix products against a weight packed once into panels of gemm_nr output columns
  // (k-major inside a panel, zero columns past n): packed_floats(n, k) floats.
  size_t gemm_nr;
  size_t (*packed_floats)(size_t n, size_t k);
  void (*pack_weight)(const float* w, size_t ldw, size_t n, size_t k, float* out);
  // C[m, columns of panels [p0, p1)] = A[m, k] * W^T (+ bias), then GELU applied twice when
  // gelu2 is set; columns at or past n are not written.
  void (*gemm_packed)(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* packed, size_t p0,
                      size_t p1, float* c, size_t ldc, const float* bias, bool gelu2);
  // out = x * rsqrt(mean(x^2) + eps) * w * sigmoid(g), per row of n values; out may be x.
  void (*gated_rms_norm)(const float* x, size_t ldx, const float* g, size_t ldg, const float* w, float eps,
                         float* out, size_t ldo, size_t rows, size_t n);
};

const CpuKernels& cpu_kernels();
const CpuKernels& cpu_kernels_for(CpuLevel level);

// Per-instruction-set tables (defined in cpu_kernels_{scalar,avx2,avx512}.cpp).
const CpuKernels& cpu_kernels_scalar();
const CpuKernels& cpu_kernels_avx2();
const CpuKernels& cpu_kernels_avx512();

}  // namespace zir
