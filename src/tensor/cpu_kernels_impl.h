// Bodies of the CPU kernel table, written once on the vector helpers of simd_vec.h and compiled
// per instruction set. Included inside an anonymous namespace after simd_vec.h.

inline void k_add_layer_norm(const float* x, size_t ldx, const float* add, size_t ldadd, const float* add_bias,
                             float* out, size_t ldo, size_t rows, size_t n, const float* w, const float* b,
                             float eps) {
  // The row is split into nv values handled in whole vectors and a tail of rest values handled
  // with partial loads and stores; for n = 100 and kW = 16 that is nv = 96 and rest = 4.
  const size_t nv = n / kW * kW;
  const size_t rest = n - nv;
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * ldx;
    // add_bias is applied only inside the add branch, so when add is null the normalised input is
    // x alone and add_bias is ignored.
    const float* ar = add ? add + r * ldadd : nullptr;
    float* o = out + r * ldo;
    // First pass: the summed input goes to out, its sum is accumulated.
    vf s = {};
    for (size_t c = 0; c < nv; c += kW) {
      vf v = vload(xr + c);
      if (ar) {
        vf a = vload(ar + c);
        if (add_bias) a = a + vload(add_bias + c);
        v = v + a;
      }
      // The summed input is written to out so the variance and output passes can reread it. Each
      // position is read before it is written, which is why out may be x.
      vstore(o + c, v);
      s += v;
    }
    if (rest) {
      vf v = vload_n(xr + nv, rest);
      if (ar) {
        vf a = vload_n(ar + nv, rest);
        if (add_bias) a = a + vload_n(add_bias + nv, rest);
        v = v + a;
      }
      vstore_n(o + nv, v, rest);
      s += v;
    }
    // The mean comes from the horizontal sum of the lane-wise partial sums, divided by the full
    // row length n.
    const float mean = hsum(s) / static_cast<float>(n);
    vf q = {};
    for (size_t c = 0; c < nv; c += kW) {
      vf d = vload(o + c) - mean;
      q += d * d;
    }
    if (rest) {
      vf d = vload_n(o + nv, rest) - mean;
      // After the subtraction, lanes past rest would hold the negated mean. Only the first rest
      // lanes are copied into a zeroed vector, so those extra lanes add nothing to the variance.
      vf keep = {};
      for (size_t i = 0; i < rest; ++i) keep[i] = d[i];
      q += keep * keep;
    }
    const float var = hsum(q) / static_cast<float>(n);
    // This is the population variance (divided by n, not n - 1), with eps added before the square
    // root.
    const float inv = 1.0f / __builtin_sqrtf(var + eps);
    for (size_t c = 0; c < nv; c += kW) {
      vf d = vload(o + c) - mean;
      vstore(o + c, d * inv * vload(w + c) + vload(b + c));
    }
    if (rest) {
      vf d = vload_n(o + nv, rest) - mean;
      vstore_n(o + nv, d * inv * vload_n(w + nv, rest) + vload_n(b + nv, rest), rest);
    }
  }
}

inline void k_bias_gelu2(float* h, size_t ldh, size_t rows, size_t cols, const float* bias) {
  const size_t nv = cols / kW * kW;
  const size_t rest = cols - nv;
  for (size_t r = 0; r < rows; ++r) {
    float* row = h + r * ldh;
    for (size_t c = 0; c < nv; c += kW) {
      vf z = vload(row + c);
      if (bias) z = z + vload(bias + c);
      vstore(row + c, vgelu(vgelu(z)));
    }
    if (rest) {
      vf z = vload_n(row + nv, rest);
      if (bias) z = z + vload_n(bias + nv, rest);
      vstore_n(row + nv, vgelu(vgelu(z)), rest);
    }
  }
}

inline void k_conv1d(const float* x, size_t ldx, size_t l, size_t channels, const float* taps, size_t ldtaps,
                     size_t k, const float* bias, bool silu, float* out, size_t ldo) {
  // pad is k/2, so k = 3 gives pad = 1 and out[t] reads x[t - 1 .. t + 1]. For k = 1, integer
  // division already gives 0.
  const long pad = k > 1 ? static_cast<long>(k / 2) : 0;
  const long len = static_cast<long>(l);
  constexpr size_t kMaxRegisterTaps = 8;
  for (size_t c0 = 0; c0 < channels; c0 += kW) {
    // cn is the width of this channel chunk; only the last chunk can be partial. For example, 20
    // channels with kW = 8 give chunks of 8, 8 and 4.
    const size_t cn = channels - c0 < kW ? channels - c0 : kW;
    const bool full = cn == kW;
    vf b = full ? vload(bias + c0) : vload_n(bias + c0, cn);
    auto step = [&](long t) {
      vf acc = b;
      for (size_t r = 0; r < k; ++r) {
        long src = t + static_cast<long>(r) - pad;
        // Skipping taps that fall before step 0 or past step l - 1 gives the same result as zero
        // padding on both sides.
        if (src < 0 || src >= len) continue;
        const float* xs = x + static_cast<size_t>(src) * ldx + c0;
        const float* tr = taps + r * ldtaps + c0;
        acc += (full ? vload(xs) : vload_n(xs, cn)) * (full ? vload(tr) : vload_n(tr, cn));
      }
      if (silu) acc = vsilu(acc);
      float* o = out + static_cast<size_t>(t) * ldo + c0;
      if (full)
        vstore(o, acc);
      else
        vstore_n(o, acc, cn);
    };
    // Interior steps read every tap inside the sequence: taps stay in registers, no bounds tests.
    const long first = pad, last = len - static_cast<long>(k) + pad;  // interior: [first, last]
    // The general bounds-checked path is used for a partial channel chunk, for more taps than fit
    // in registers, or when no step reads only in-range inputs. For example, l = 3 and k = 5 give
    // first = 2 and last = 0.
    if (!full || k > kMaxRegisterTaps || last < first) {
      for (long t = 0; t < len; ++t) step(t);
      continue;
    }
    vf tv[kMaxRegisterTaps];
    for (size_t r = 0; r < k; ++r) tv[r] = vload(taps + r * ldtaps + c0);
    // Leading steps 0 .. pad - 1 read before the start of the sequence, so they go through the
    // bounds-checked step.
    for (long t = 0; t < first; ++t) step(t);
    // Step t reads inputs t - pad through t - pad + k - 1, and all of them are in range exactly
    // when pad <= t <= len - k + pad. For l = 10 and k = 3 the interior is t = 1 .. 8.
    for (long t = first; t <= last; ++t) {
      const float* xs = x + static_cast<size_t>(t - pad) * ldx + c0;
      vf acc = b;
      for (size_t r = 0; r < k; ++r) acc += vload(xs + r * ldx) * tv[r];
      if (silu) acc = vsilu(acc);
      vstore(out + static_cast<size_t>(t) * ldo + c0, acc);
    }
    // Trailing steps past last read beyond the end of the sequence and use the checked step.
    for (long t = last + 1; t < len; ++t) step(t);
  }
}

inline void k_sigmoid(const float* x, float* out, size_t n) {
  size_t i = 0;
  for (; i + kW <= n; i += kW) vstore(out + i, vsigmoid(vload(x + i)));
  // Any tail shorter than one vector is handled with one partial load and one partial store.
  if (i < n) vstore_n(out + i, vsigmoid(vload_n(x + i, n - i)), n - i);
}

// Sum of squares of a row of nv (a multiple of kW) + rest values.
inline float row_sum_squares(const float* x, size_t nv, size_t rest) {
  vf s = {};
  for (size_t c = 0; c < nv; c += kW) {
    vf v = vload(x + c);
    s += v * v;
  }
  if (rest) {
    vf v = vload_n(x + nv, rest);
    s += v * v;
  }
  return hsum(s);
}

inline void k_l2_normalize_rows(const float* x, size_t ldx, float* out, size_t ldo, size_t rows, size_t n) {
  const size_t nv = n / kW * kW;
  const size_t rest = n - nv;
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * ldx;
    float* o = out + r * ldo;
    float d = __builtin_sqrtf(row_sum_squares(xr, nv, rest));
    if (d < 1e-12f) d = 1e-12f;  // zero rows stay zero; a NaN norm passes through
    // An infinite norm is lowered to the largest finite float, so inv stays a tiny nonzero value
    // rather than becoming 0.
    if (d > 3.40282347e38f) d = 3.40282347e38f;
    const float inv = 1.0f / d;
    for (size_t c = 0; c < nv; c += kW) vstore(o + c, vload(xr + c) * inv);
    if (rest) vstore_n(o + nv, vload_n(xr + nv, rest) * inv, rest);
  }
}

inline void k_gated_rms_norm(const float* x, size_t ldx, const float* g, size_t ldg, const float* w, float eps,
                             float* out, size_t ldo, size_t rows, size_t n) {
  const size_t nv = n / kW * kW;
  const size_t rest = n - nv;
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * ldx;
    const float* gr = g + r * ldg;
    float* o = out + r * ldo;
    // Each row is scaled by the reciprocal of the square root of its mean square plus eps. The
    // sigmoid of the gate row is then applied per element.
    const float inv = 1.0f / __builtin_sqrtf(row_sum_squares(xr, nv, rest) / static_cast<float>(n) + eps);
    for (size_t c = 0; c < nv; c += kW)
      vstore(o + c, vload(xr + c) * inv * vload(w + c) * vsigmoid(vload(gr + c)));
    if (rest)
      vstore_n(o + nv, vload_n(xr + nv, rest) * inv * vload_n(w + nv, rest) * vsigmoid(vload_n(gr + nv, rest)), rest);
  }
}

// ---- packed matrix products ---------------------------------------------------------------
// Register tile: kMR rows x kNR columns (3 vectors), accumulated over the whole k with the
// A element broadcast and the packed weight panel streamed (k-major, kNR floats per step).

constexpr size_t kNR = 3 * kW;
// A register tile covers kMR rows by kNR columns: 8 rows by 48 columns when kW is 16, and 4 rows
// by 24 columns when kW is 8.
constexpr size_t kMR = kW == 16 ? 8 : 4;

// n is rounded up to whole panels and multiplied by k. For n = 50 and kNR = 48 that is 2 panels,
// or 96 * k floats.
inline size_t k_packed_floats(size_t n, size_t k) { return (n + kNR - 1) / kNR * kNR * k; }

// Weight row `row` (output column `row`) becomes column j of panel p, stored k-major. Columns past
// n are zero-filled so every step of a tile can load three full vectors.
inline void k_pack_weight(const float* w, size_t ldw, size_t n, size_t k, float* out) {
  const size_t panels = (n + kNR - 1) / kNR;
  for (size_t p = 0; p < panels; ++p) {
    float* dst = out + p * k * kNR;
    for (size_t j = 0; j < kNR; ++j) {
      const size_t row = p * kNR + j;
      if (row < n) {
        const float* src = w + row * ldw;
        for (size_t kk = 0; kk < k; ++kk) dst[kk * kNR + j] = src[kk];
      } else {
        for (size_t kk = 0; kk < k; ++kk) dst[kk * kNR + j] = 0.0f;
      }
    }
  }
}

template <size_t MR>
inline void gemm_tile(const float* a, size_t lda, const float* panel, size_t k, size_t cols, const float* bias,
                      bool gelu2, float* c, size_t ldc) {
  // MR x 3 vector accumulators start at zero and stay in registers for the whole k loop; each one
  // is written to C only once at the end.
  vf acc[MR][3];
#pragma GCC unroll 8
  for (size_t r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = acc[r][2] = vf{};
  for (size_t kk = 0; kk < k; ++kk) {
    const vf b0 = vload(panel + kk * kNR), b1 = vload(panel + kk * kNR + kW), b2 = vload(panel + kk * kNR + 2 * kW);
#pragma GCC unroll 8
    for (size_t r = 0; r < MR; ++r) {
      const vf av = vsplat(a[r * lda + kk]);
      acc[r][0] += av * b0;
      acc[r][1] += av * b1;
      acc[r][2] += av * b2;
    }
  }
  for (size_t r = 0; r < MR; ++r) {
    float* cr = c + r * ldc;
    for (size_t v = 0; v < 3; ++v) {
      const size_t c0 = v * kW;
      // Vectors lying wholly past the panel's last real column are skipped. For cols = 20 and kW =
      // 16, vector 0 is full, vector 1 stores 4 floats, and vector 2 is not written.
      if (c0 >= cols) break;
      const size_t cn = cols - c0 < kW ? cols - c0 : kW;
      vf val = acc[r][v];
      if (bias) val += cn == kW ? vload(bias + c0) : vload_n(bias + c0, cn);
      if (gelu2) val = vgelu(vgelu(val));
      if (cn == kW)
        vstore(cr + c0, val);
      else
        vstore_n(cr + c0, val, cn);
    }
  }
}

inline void k_gemm_packed(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* packed, size_t p0,
                          size_t p1, float* c, size_t ldc, const float* bias, bool gelu2) {
  for (size_t p = p0; p < p1; ++p) {
    const size_t col = p * kNR;
    // A panel range that reaches past n stops at the first panel with no real column.
    if (col >= n) break;
    const size_t cols = n - col < kNR ? n - col : kNR;
    const float* panel = packed + p * k * kNR;
    const float* pb = bias ? bias + col : nullptr;
    size_t i = 0;
    for (; i + kMR <= m; i += kMR) gemm_tile<kMR>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc);
    // Each possible leftover row count has its own tile size. The if constexpr guards keep sizes
    // at or above kMR from being instantiated, since m - i is always below kMR.
    switch (m - i) {  // leftover rows, one instantiation per count
      case 7: if constexpr (kMR > 7) gemm_tile<7>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 6: if constexpr (kMR > 6) gemm_tile<6>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 5: if constexpr (kMR > 5) gemm_tile<5>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 4: if constexpr (kMR > 4) gemm_tile<4>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 3: gemm_tile<3>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 2: gemm_tile<2>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      case 1: gemm_tile<1>(a + i * lda, lda, panel, k, cols, pb, gelu2, c + i * ldc + col, ldc); break;
      default: break;
    }
  }
}

// gemm_nr exposes this file's kNR. A weight packed with pack_weight and sized by packed_floats
// from one table has that table's panel width, so it must be multiplied with the same table's
// gemm_packed.
inline CpuKernels make_kernel_table() {
  CpuKernels t;
  t.add_layer_norm = k_add_layer_norm;
  t.bias_gelu2 = k_bias_gelu2;
  t.conv1d = k_conv1d;
  t.sigmoid = k_sigmoid;
  t.l2_normalize_rows = k_l2_normalize_rows;
  t.gated_rms_norm = k_gated_rms_norm;
  t.gemm_nr = kNR;
  t.packed_floats = k_packed_floats;
  t.pack_weight = k_pack_weight;
  t.gemm_packed = k_gemm_packed;
  return t;
}
