// Body of the per-head delta-rule attention kernel, compiled per instruction set. Included
// inside an anonymous namespace after tensor/simd_vec.h.
//
// The closed form's l x l matrices are never built. With K, Q the unit keys and queries, VB = beta v,
// A[i][j] = -beta_i K_i.K_j (j < i) and (A A^T)[i][j] = sum_{m<j} A[i][m] A[j][m] (j < i):
//   U_i  = VB_i + beta_i K_i^T (D_i),  D_i = sum_{j<i} (W_j - K_j) VB_j^T,
//   W_j  = beta_j C_j K_j,             C_j = sum_{m<j} K_m K_m^T,
//   out_i = 0.1 fast_i Q_i^T sum_{j<=i} K_j VB_j^T + 0.9 slow_i Q_i^T sum_{j<=i} K_j U_j^T.
// Steps run in chunks of kC = 32. At a chunk's start four 32 x 32 states hold the sums over all
// earlier chunks: S1 = sum K VB^T, D = sum (W - K) VB^T, S3 = sum K U^T, C = sum K K^T (all zero
// for the first chunk). Inside a chunk (rows of the chunk only; G, M, P are 32 x 32):
//   1. G = strictly-lower(K K^T)
//   2. E = W - K = beta (K C + G K) - K
//   3. M = strictly-lower(K E^T)
//   4. U = VB + beta (K D + M VB)
//   5. P = lower-with-diagonal(Q K^T)
//   6. out = 0.1 fast (Q S1 + P VB) + 0.9 slow (Q S3 + P U)
//   7. S1 += K^T VB, D += E^T VB, S3 += K^T U, C += K^T K   (skipped after the last chunk)
// A last partial chunk is padded with zero rows (zero key, value and beta add nothing to any state
// or product). Cost is O(l d^2) per head; scratch is fixed (k_scratch_floats), whatever l.

constexpr size_t kD = 32;                 // head size
constexpr size_t kNV = kD / kW;           // vectors per 32-wide row
constexpr size_t kRB = kW == 16 ? 8 : (kW == 8 ? 2 : 1);  // rows per register tile
constexpr size_t kC = 32;                 // steps per chunk
static_assert(kD % kW == 0 && kC % kRB == 0, "tile shape");
static_assert(kC == kD, "the chunk's square blocks share the head's 32-wide column tiling");

inline size_t k_scratch_floats(size_t) { return 7 * kC * kD + 2 * kC * kC + 4 * kD * kD + kC; }

// acc[r][v] += sum_{m < kend} a[r * lda + m] * b[m * ldb + v * kW]   (r < kRB, v < kNV)
inline void micro_kernel_add(const float* a, size_t lda, const float* b, size_t ldb, size_t kend,
                             vf (&acc)[kRB][kNV]) {
  for (size_t m = 0; m < kend; ++m) {
    vf bv[kNV];
#pragma GCC unroll 8
    for (size_t v = 0; v < kNV; ++v) bv[v] = vload(b + m * ldb + v * kW);
#pragma GCC unroll 8
    for (size_t r = 0; r < kRB; ++r) {
      const vf av = vsplat(a[r * lda + m]);
#pragma GCC unroll 8
      for (size_t v = 0; v < kNV; ++v) acc[r][v] += av * bv[v];
    }
  }
}

// The same with acc starting at zero.
inline void micro_kernel(const float* a, size_t lda, const float* b, size_t ldb, size_t kend, vf (&acc)[kRB][kNV]) {
  for (size_t r = 0; r < kRB; ++r)
    for (size_t v = 0; v < kNV; ++v) acc[r][v] = vf{};
  micro_kernel_add(a, lda, b, ldb, kend, acc);
}

// Lane numbers 0 .. kW - 1, for the triangle masks.
template <size_t... I>
inline vi lane_numbers(std::index_sequence<I...>) {
  return vi{static_cast<int>(I)...};
}

// out[i][j] = (x_i . y_j) for j < i + diag, 0 elsewhere, over one kC x kC block (yt = Y^T, [32, kC]).
inline void block_scores(const float* x, const float* yt, size_t diag, float* out) {
  const vi lanes = lane_numbers(std::make_index_sequence<kW>{});
  for (size_t i0 = 0; i0 < kC; i0 += kRB) {
    vf acc[kRB][kNV];
    micro_kernel(x + i0 * kD, kD, yt, kC, kD, acc);
    for (size_t r = 0; r < kRB; ++r) {
      const size_t i = i0 + r;
      for (size_t v = 0; v < kNV; ++v) {
        const vi col = lanes + static_cast<int>(v * kW);
        vstore(out + i * kC + v * kW, col < static_cast<int>(i + diag) ? acc[r][v] : vf{});
      }
    }
  }
}

// state[d, 32] += xt[d, kC] * y[kC, 32]
inline void add_outer(const float* xt, const float* y, float* state) {
  for (size_t i0 = 0; i0 < kD; i0 += kRB) {
    vf acc[kRB][kNV];
    for (size_t r = 0; r < kRB; ++r)
      for (size_t v = 0; v < kNV; ++v) acc[r][v] = vload(state + (i0 + r) * kD + v * kW);
    micro_kernel_add(xt + i0 * kC, kC, y, kD, kC, acc);
    for (size_t r = 0; r < kRB; ++r)
      for (size_t v = 0; v < kNV; ++v) vstore(state + (i0 + r) * kD + v * kW, acc[r][v]);
  }
}

inline void k_delta_rule_head(size_t l, const float* q, size_t ldq, const float* k, size_t ldk, const float* v,
                              size_t ldv, const float* beta, const float* fast_gate, const float* slow_gate,
                              float* out, size_t ldo, float* scratch) {
  float* qn = scratch;       // [kC, 32] unit queries of the chunk
  float* kn = qn + kC * kD;  // [kC, 32] unit keys
  float* kt = kn + kC * kD;  // [32, kC] unit keys, transposed
  float* vb = kt + kD * kC;  // [kC, 32] values times beta
  float* e = vb + kC * kD;   // [kC, 32] E = W - K
  float* et = e + kC * kD;   // [32, kC] E transposed
  float* u = et + kD * kC;   // [kC, 32] U
  float* g = u + kC * kD;    // [kC, kC] strictly-lower G, later strictly-lower K E^T
  float* p = g + kC * kC;    // [kC, kC] lower-with-diagonal Q K^T
  float* s1 = p + kC * kC;   // [32, 32] sum K_j VB_j^T
  float* sd = s1 + kD * kD;  // [32, 32] sum (W_j - K_j) VB_j^T
  float* s3 = sd + kD * kD;  // [32, 32] sum K_j U_j^T
  float* sc = s3 + kD * kD;  // [32, 32] sum K_j K_j^T
  float* bc = sc + kD * kD;  // [kC] beta of the chunk

  for (size_t c0 = 0; c0 < l; c0 += kC) {
    const size_t n = l - c0 < kC ? l - c0 : kC;
    const bool first = c0 == 0, last = c0 + kC >= l;

    // Normalise, scale by beta, transpose the keys; rows past n are zero (they add nothing).
    for (size_t i = 0; i < kC; ++i) {
      if (i >= n) {
        __builtin_memset(qn + i * kD, 0, kD * sizeof(float));
        __builtin_memset(kn + i * kD, 0, kD * sizeof(float));
        __builtin_memset(vb + i * kD, 0, kD * sizeof(float));
        for (size_t c = 0; c < kD; ++c) kt[c * kC + i] = 0.0f;
        bc[i] = 0.0f;
        continue;
      }
      const float* qi = q + (c0 + i) * ldq;
      const float* ki = k + (c0 + i) * ldk;
      const float* vi = v + (c0 + i) * ldv;
      vf sq = {}, sk = {};
      for (size_t c = 0; c < kNV; ++c) {
        vf x = vload(qi + c * kW), y = vload(ki + c * kW);
        sq += x * x;
        sk += y * y;
      }
      float dq = __builtin_sqrtf(hsum(sq)), dk = __builtin_sqrtf(hsum(sk));
      dq = dq < 1e-12f ? 1e-12f : dq;
      dk = dk < 1e-12f ? 1e-12f : dk;
      const float iq = 1.0f / dq, ik = 1.0f / dk, bi = beta[c0 + i];
      bc[i] = bi;
      for (size_t c = 0; c < kNV; ++c) {
        vf knv = vload(ki + c * kW) * ik;
        vstore(qn + i * kD + c * kW, vload(qi + c * kW) * iq);
        vstore(kn + i * kD + c * kW, knv);
        vstore(vb + i * kD + c * kW, vload(vi + c * kW) * bi);
        for (size_t x = 0; x < kW; ++x) kt[(c * kW + x) * kC + i] = knv[x];
      }
    }

    // G = strictly-lower(K K^T); E = beta (K C + G K) - K.
    block_scores(kn, kt, 0, g);
    for (size_t i0 = 0; i0 < kC; i0 += kRB) {
      vf acc[kRB][kNV];
      micro_kernel(g + i0 * kC, kC, kn, kD, i0 + kRB - 1, acc);
      if (!first) micro_kernel_add(kn + i0 * kD, kD, sc, kD, kD, acc);
      for (size_t r = 0; r < kRB; ++r) {
        const size_t i = i0 + r;
        for (size_t vv = 0; vv < kNV; ++vv) {
          const vf val = acc[r][vv] * bc[i] - vload(kn + i * kD + vv * kW);
          vstore(e + i * kD + vv * kW, val);
          for (size_t x = 0; x < kW; ++x) et[(vv * kW + x) * kC + i] = val[x];
        }
      }
    }

    // M = strictly-lower(K E^T) (into G); U = VB + beta (K D + M VB).
    block_scores(kn, et, 0, g);
    for (size_t i0 = 0; i0 < kC; i0 += kRB) {
      vf acc[kRB][kNV];
      micro_kernel(g + i0 * kC, kC, vb, kD, i0 + kRB - 1, acc);
      if (!first) micro_kernel_add(kn + i0 * kD, kD, sd, kD, kD, acc);
      for (size_t r = 0; r < kRB; ++r) {
        const size_t i = i0 + r;
        for (size_t vv = 0; vv < kNV; ++vv)
          vstore(u + i * kD + vv * kW, vload(vb + i * kD + vv * kW) + acc[r][vv] * bc[i]);
      }
    }

    // out = 0.1 fast (Q S1 + P VB) + 0.9 slow (Q S3 + P U), P = lower-with-diagonal(Q K^T).
    block_scores(qn, kt, 1, p);
    for (size_t i0 = 0; i0 < n; i0 += kRB) {
      vf accv[kRB][kNV], accu[kRB][kNV];
      micro_kernel(p + i0 * kC, kC, vb, kD, i0 + kRB, accv);
      micro_kernel(p + i0 * kC, kC, u, kD, i0 + kRB, accu);
      if (!first) {
        micro_kernel_add(qn + i0 * kD, kD, s1, kD, kD, accv);
        micro_kernel_add(qn + i0 * kD, kD, s3, kD, kD, accu);
      }
      for (size_t r = 0; r < kRB && i0 + r < n; ++r) {
        const size_t i = c0 + i0 + r;
        const float fg = fast_gate[i], sg = slow_gate[i];
        for (size_t vv = 0; vv < kNV; ++vv)
          vstore(out + i * ldo + vv * kW, (accv[r][vv] * fg) * 0.1f + (accu[r][vv] * sg) * 0.9f);
      }
    }

    if (last) break;
    if (first) __builtin_memset(s1, 0, 4 * kD * kD * sizeof(float));  // s1, sd, s3, sc
    add_outer(kt, vb, s1);
    add_outer(et, vb, sd);
    add_outer(kt, u, s3);
    add_outer(kt, kn, sc);
  }
}

inline AttentionKernels make_attention_table() {
  AttentionKernels t;
  t.scratch_floats = k_scratch_floats;
  t.delta_rule_head = k_delta_rule_head;
  return t;
}
