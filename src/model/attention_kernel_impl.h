// Body of the per-head delta-rule attention kernel, compiled per instruction set. Included
// inside an anonymous namespace after tensor/simd_vec.h.
//
// Every l x l matrix is triangular, so only the blocks on or below the diagonal are computed:
// sequences are padded to lp (a multiple of 32) in scratch with zero rows, and work proceeds in
// register tiles of RB rows x 32 columns. The zero upper triangles of A and A^T bound every
// inner loop: sum_m A[i][m] A^T[m][j] only runs over m < min(i, j).

constexpr size_t kD = 32;                 // head size
constexpr size_t kNV = kD / kW;           // vectors per 32-wide row
constexpr size_t kRB = kW == 16 ? 8 : (kW == 8 ? 2 : 1);  // rows per register tile
static_assert(kD % kW == 0 && 32 % kRB == 0, "tile shape");

inline size_t padded_steps(size_t l) { return (l + 31) / 32 * 32; }

inline size_t k_scratch_floats(size_t l) {
  const size_t lp = padded_steps(l);
  return 5 * kD * lp + 3 * lp * lp;
}

// acc[r][v] = sum_{m < kend} a[r * lda + m] * b[m * ldb + v * kW]   (r < kRB, v < kNV)
inline void micro_kernel(const float* a, size_t lda, const float* b, size_t ldb, size_t kend, vf (&acc)[kRB][kNV]) {
  for (size_t r = 0; r < kRB; ++r)
    for (size_t v = 0; v < kNV; ++v) acc[r][v] = vf{};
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

// out[i][j] = sign * (x_i . y_j) for j < i + diag (y given as yt = Y^T, [32, lp]), 0 elsewhere;
// rows [0, lp) of out (row stride lp) are written completely.
inline void lower_scores(const float* x, const float* yt, size_t lp, size_t diag, float sign, float* out) {
  for (size_t i0 = 0; i0 < lp; i0 += kRB) {
    const size_t jend = i0 + kRB - 1 + diag;  // exclusive column bound of the tile's last row
    size_t j0 = 0;
    for (; j0 < jend && j0 < lp; j0 += kD) {
      vf acc[kRB][kNV];
      micro_kernel(x + i0 * kD, kD, yt + j0, lp, kD, acc);
      for (size_t r = 0; r < kRB; ++r) {
        const size_t i = i0 + r;
        float* o = out + i * lp + j0;
        for (size_t v = 0; v < kNV; ++v) {
          vf val = acc[r][v] * sign;
          for (size_t e = 0; e < kW; ++e)
            if (j0 + v * kW + e >= i + diag) val[e] = 0.0f;
          vstore(o + v * kW, val);
        }
      }
    }
    for (size_t r = 0; r < kRB; ++r)
      for (size_t j = j0; j < lp; ++j) out[(i0 + r) * lp + j] = 0.0f;
  }
}

// Transposes the lower triangle (diagonal included) of the lp x lp matrix a into at; at's
// entries below its diagonal are zero.
inline void transpose_lower(const float* a, size_t lp, float* at) {
  __builtin_memset(at, 0, lp * lp * sizeof(float));
  constexpr size_t B = 16;
  for (size_t i0 = 0; i0 < lp; i0 += B)
    for (size_t j0 = 0; j0 <= i0; j0 += B)
      for (size_t i = i0; i < i0 + B; ++i)
        for (size_t j = j0; j < j0 + B && j <= i; ++j) at[j * lp + i] = a[i * lp + j];
}

// out[i][c] = sum_{j < kend(i)} a[i][j] * b[j][c] for a lower-triangular a (row stride lp) and
// b [lp, 32]: a's zeros above the diagonal bound the sum at the tile's last row.
template <class Store>
inline void lower_times_panel(const float* a, size_t lp, const float* b, size_t rows, Store&& store) {
  for (size_t i0 = 0; i0 < rows; i0 += kRB) {
    vf acc[kRB][kNV];
    micro_kernel(a + i0 * lp, lp, b, kD, i0 + kRB, acc);
    store(i0, acc);
  }
}

inline void k_delta_rule_head(size_t l, const float* q, size_t ldq, const float* k, size_t ldk, const float* v,
                              size_t ldv, const float* beta, const float* fast_gate, const float* slow_gate,
                              float* out, size_t ldo, float* scratch) {
  if (l == 0) return;
  const size_t lp = padded_steps(l);
  float* qn = scratch;             // [lp, 32] normalised queries
  float* kb = qn + lp * kD;        // [lp, 32] normalised keys times beta
  float* vb = kb + lp * kD;        // [lp, 32] values times beta
  float* u = vb + lp * kD;         // [lp, 32] delta-rule values T V_B
  float* kt = u + lp * kD;         // [32, lp] normalised keys, transposed
  float* a = kt + kD * lp;         // [lp, lp] A, later P
  float* at = a + lp * lp;         // [lp, lp] A^T
  float* t = at + lp * lp;         // [lp, lp] T

  // Normalise, scale by beta, transpose the keys; padding rows and columns are zero.
  for (size_t i = 0; i < l; ++i) {
    const float* qi = q + i * ldq;
    const float* ki = k + i * ldk;
    const float* vi = v + i * ldv;
    vf sq = {}, sk = {};
    for (size_t c = 0; c < kNV; ++c) {
      vf x = vload(qi + c * kW), y = vload(ki + c * kW);
      sq += x * x;
      sk += y * y;
    }
    float dq = __builtin_sqrtf(hsum(sq)), dk = __builtin_sqrtf(hsum(sk));
    dq = dq < 1e-12f ? 1e-12f : dq;
    dk = dk < 1e-12f ? 1e-12f : dk;
    const float iq = 1.0f / dq, ik = 1.0f / dk, bi = beta[i];
    for (size_t c = 0; c < kNV; ++c) {
      vf kn = vload(ki + c * kW) * ik;
      vstore(qn + i * kD + c * kW, vload(qi + c * kW) * iq);
      vstore(kb + i * kD + c * kW, kn * bi);
      vstore(vb + i * kD + c * kW, vload(vi + c * kW) * bi);
      for (size_t e = 0; e < kW; ++e) kt[(c * kW + e) * lp + i] = kn[e];
    }
  }
  for (size_t i = l; i < lp; ++i) {
    __builtin_memset(qn + i * kD, 0, kD * sizeof(float));
    __builtin_memset(kb + i * kD, 0, kD * sizeof(float));
    __builtin_memset(vb + i * kD, 0, kD * sizeof(float));
    for (size_t c = 0; c < kD; ++c) kt[c * lp + i] = 0.0f;
  }

  // A = strictly-lower(-(K_B K^T)).
  lower_scores(kb, kt, lp, 0, -1.0f, a);
  transpose_lower(a, lp, at);

  // T = A + strictly-lower(A A^T) + I; A A^T is symmetric, so only j < i is formed.
  for (size_t i0 = 0; i0 < lp; i0 += kRB) {
    size_t j0 = 0;
    for (; j0 < i0 + kRB - 1; j0 += kD) {
      vf acc[kRB][kNV];
      const size_t kend = (i0 + kRB - 1 < j0 + kD - 1 ? i0 + kRB - 1 : j0 + kD - 1);  // m < i and m < j
      micro_kernel(a + i0 * lp, lp, at + j0, lp, kend, acc);
      for (size_t r = 0; r < kRB; ++r) {
        const size_t i = i0 + r;
        for (size_t vv = 0; vv < kNV; ++vv) {
          vf val = vload(a + i * lp + j0 + vv * kW) + acc[r][vv];
          for (size_t e = 0; e < kW; ++e) {
            const size_t j = j0 + vv * kW + e;
            if (j >= i) val[e] = j == i ? 1.0f : 0.0f;
          }
          vstore(t + i * lp + j0 + vv * kW, val);
        }
      }
    }
    for (size_t r = 0; r < kRB; ++r)
      for (size_t j = j0; j < lp; ++j) t[(i0 + r) * lp + j] = j == i0 + r ? 1.0f : 0.0f;
  }

  // U = T V_B.
  lower_times_panel(t, lp, vb, lp, [&](size_t i0, vf (&acc)[kRB][kNV]) {
    for (size_t r = 0; r < kRB; ++r)
      for (size_t vv = 0; vv < kNV; ++vv) vstore(u + (i0 + r) * kD + vv * kW, acc[r][vv]);
  });

  // P = lower-with-diagonal(Q K^T), into A's storage.
  float* p = a;
  lower_scores(qn, kt, lp, 1, 1.0f, p);

  // out = fast * (P V_B) * 0.1 + slow * (P U) * 0.9.
  for (size_t i0 = 0; i0 < l; i0 += kRB) {
    vf accv[kRB][kNV], accu[kRB][kNV];
    micro_kernel(p + i0 * lp, lp, vb, kD, i0 + kRB, accv);
    micro_kernel(p + i0 * lp, lp, u, kD, i0 + kRB, accu);
    for (size_t r = 0; r < kRB && i0 + r < l; ++r) {
      const size_t i = i0 + r;
      const float fg = fast_gate[i], sg = slow_gate[i];
      for (size_t vv = 0; vv < kNV; ++vv)
        vstore(out + i * ldo + vv * kW, (accv[r][vv] * fg) * 0.1f + (accu[r][vv] * sg) * 0.9f);
    }
  }
}

inline AttentionKernels make_attention_table() {
  AttentionKernels t;
  t.scratch_floats = k_scratch_floats;
  t.delta_rule_head = k_delta_rule_head;
  return t;
}
