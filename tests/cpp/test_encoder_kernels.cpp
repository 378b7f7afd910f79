// Encoder primitives and the delta-rule attention kernel against plain double-precision loops
// written from their definitions, on every instruction-set level this machine can run.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/attention.h"
#include "model/attention_kernel.h"
#include "model/layers.h"
#include "model/weights.h"
#include "tensor/cpu_kernels.h"
#include "tensor/gemm.h"

namespace zir {
namespace {

// Draws n values from a normal distribution with mean 0 and standard deviation scale. A fixed seed
// makes each call reproduce the same data on a given standard library, so a failure repeats.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Scalar is always listed. Avx2 and Avx512 are added only when the detected level reaches them, so
// the suite never runs a level this CPU cannot execute.
std::vector<CpuLevel> runnable_levels() {
  std::vector<CpuLevel> levels = {CpuLevel::Scalar};
  if (detected_cpu_level() >= CpuLevel::Avx2) levels.push_back(CpuLevel::Avx2);
  if (detected_cpu_level() >= CpuLevel::Avx512) levels.push_back(CpuLevel::Avx512);
  return levels;
}

// Double-precision logistic function, the reference for the sigmoid and gating paths below.
double sigmoid_d(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Each test below runs once for every runnable level. k() and att() fetch that level's kernel
// tables, so one test body checks every instruction-set variant.
class KernelLevels : public ::testing::TestWithParam<CpuLevel> {
 protected:
  const CpuKernels& k() const { return cpu_kernels_for(GetParam()); }
  const AttentionKernels& att() const { return attention_kernels_for(GetParam()); }
};

// Width 384 plus 37 and 5, which are not multiples of any vector width, so each level's remainder
// loop is exercised alongside the main loop.
TEST_P(KernelLevels, LayerNormMatchesDefinitionWithResidualAndTail) {
  for (size_t n : {384u, 37u, 5u}) {
    const size_t rows = 3;
    auto x = random_values(rows * n, 1, 2.0f), add = random_values(rows * n, 2), bias_add = random_values(n, 3);
    auto w = random_values(n, 4), b = random_values(n, 5);
    std::vector<float> out(rows * n);
    k().add_layer_norm(x.data(), n, add.data(), n, bias_add.data(), out.data(), n, rows, n, w.data(), b.data(), 1e-12f);
    for (size_t r = 0; r < rows; ++r) {
      std::vector<double> s(n);
      double mean = 0;
      // Adds add and bias_add first and then x, in double, and stores each sum so the variance
      // pass can reuse it.
      for (size_t c = 0; c < n; ++c) mean += s[c] = double(x[r * n + c]) + (double(add[r * n + c]) + bias_add[c]);
      mean /= n;
      double var = 0;
      for (size_t c = 0; c < n; ++c) var += (s[c] - mean) * (s[c] - mean);
      // Divides by n, not n - 1: the normalization uses the population variance.
      var /= n;
      for (size_t c = 0; c < n; ++c)
        EXPECT_NEAR(out[r * n + c], (s[c] - mean) / std::sqrt(var + 1e-12) * w[c] + b[c], 2e-5) << n << " " << c;
    }
  }
}

// 384 copies of 3.25 sum exactly to 1248, so the mean is exactly 3.25 and every centered value is
// exactly 0. Only b survives, which is why a 4-ulp float comparison is enough.
TEST_P(KernelLevels, LayerNormOfConstantRowIsBias) {
  std::vector<float> x(384, 3.25f), w = random_values(384, 6), b = random_values(384, 7), out(384);
  // Passes null residual and bias pointers with a zero second argument.
  k().add_layer_norm(x.data(), 384, nullptr, 0, nullptr, out.data(), 384, 1, 384, w.data(), b.data(), 1e-12f);
  for (size_t c = 0; c < 384; ++c) EXPECT_FLOAT_EQ(out[c], b[c]);
}

// Roughly 1850 points from -12 to 12 in steps of 0.013. This covers the near-linear, curved and
// near-zero regions of GELU.
TEST_P(KernelLevels, GeluTwiceMatchesErfForm) {
  std::vector<float> h;
  for (float z = -12.0f; z <= 12.0f; z += 0.013f) h.push_back(z);
  auto bias = random_values(h.size(), 8, 0.1f);
  std::vector<float> out = h;
  // The whole vector is one row, and the operation works in place: out is overwritten with
  // gelu(gelu(h + bias)).
  k().bias_gelu2(out.data(), out.size(), 1, out.size(), bias.data());
  auto gelu = [](double z) { return 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0))); };
  for (size_t i = 0; i < h.size(); ++i) {
    const double want = gelu(gelu(double(h[i]) + bias[i]));
    // The tolerance is relative once |want| exceeds 1 and absolute below that.
    EXPECT_NEAR(out[i], want, 2e-6 * std::max(1.0, std::abs(want))) << h[i];
  }
}

// The inputs run from deep saturation (±100) through 0. With an absolute tolerance of 1e-7, the
// tiny sigmoid of -100 only needs to come out near zero.
TEST_P(KernelLevels, SigmoidAndL2Normalize) {
  std::vector<float> x = {-100.0f, -20.0f, -1.0f, 0.0f, 0.5f, 3.0f, 30.0f, 100.0f, 7.0f};
  std::vector<float> s(x.size());
  k().sigmoid(x.data(), s.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s[i], sigmoid_d(x[i]), 1e-7) << x[i];

  // Three rows of width 3. The row (3, 4, 0) has norm 5, so it maps to 0.6, 0.8, 0.
  std::vector<float> rows = {3.0f, 4.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1e-20f, 0.0f, 0.0f};
  std::vector<float> out(rows.size());
  k().l2_normalize_rows(rows.data(), 3, out.data(), 3, 3, 3);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[1], 0.8f);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(out[i], 0.0f);  // zero row stays zero, no NaN
  EXPECT_NEAR(out[6], 1e-8f, 1e-12f);                       // tiny norm clamped at 1e-12
}

// The reference is x / sqrt(mean(x²) + eps) · w · sigmoid(g), computed per row in double.
TEST_P(KernelLevels, GatedRmsNorm) {
  const size_t rows = 4, n = 32;
  auto x = random_values(rows * n, 9), g = random_values(rows * n, 10), w = random_values(n, 11);
  std::vector<float> out(rows * n);
  k().gated_rms_norm(x.data(), n, g.data(), n, w.data(), 1e-5f, out.data(), n, rows, n);
  for (size_t r = 0; r < rows; ++r) {
    double ms = 0;
    for (size_t c = 0; c < n; ++c) ms += double(x[r * n + c]) * x[r * n + c];
    const double inv = 1.0 / std::sqrt(ms / n + 1e-5);
    for (size_t c = 0; c < n; ++c)
      EXPECT_NEAR(out[r * n + c], x[r * n + c] * inv * w[c] * sigmoid_d(g[r * n + c]), 1e-5);
  }
  // zout is prefilled with 1, so an output slot left unwritten would fail the exact-zero check as
  // surely as a wrong value.
  std::vector<float> zeros(n, 0.0f), zout(n, 1.0f);
  k().gated_rms_norm(zeros.data(), n, g.data(), n, w.data(), 1e-5f, zout.data(), n, 1, n);
  for (float v : zout) EXPECT_EQ(v, 0.0f);
}

// Cross-correlation with K/2 zeros on both sides, first l steps, optional SiLU.
std::vector<double> conv_reference(const std::vector<float>& x, size_t l, size_t c, const std::vector<float>& taps,
                                   size_t k, const std::vector<float>& bias, bool silu) {
  std::vector<double> out(l * c);
  // Pads k/2 on each side. With k = 4, p = 2, so step t reads t-2 through t+1, one step past t.
  // With k = 3, p = 1, giving t-1 through t+1. With k = 1 only t is read.
  const long p = k > 1 ? long(k / 2) : 0;
  for (size_t t = 0; t < l; ++t)
    for (size_t ch = 0; ch < c; ++ch) {
      double acc = bias[ch];
      for (size_t r = 0; r < k; ++r) {
        // Any s outside [0, l) is padding and contributes nothing. Taps and input are both laid
        // out step-major with c channels per row.
        long s = long(t) + long(r) - p;
        if (s >= 0 && s < long(l)) acc += double(taps[r * c + ch]) * x[size_t(s) * c + ch];
      }
      out[t * c + ch] = silu ? acc * sigmoid_d(acc) : acc;
    }
  return out;
}

// Tap counts 4, 3 and 1 against lengths as short as 1, so padding is cut at both ends within a
// single sequence.
TEST_P(KernelLevels, DepthwiseConvolutionLooksOneStepAhead) {
  for (size_t k_taps : {4u, 3u, 1u})
    for (size_t l : {1u, 2u, 3u, 9u}) {
      const size_t c = 40;  // not a multiple of any vector width
      auto x = random_values(l * c, 12), taps = random_values(k_taps * c, 13), bias = random_values(c, 14);
      for (bool silu : {false, true}) {
        std::vector<float> out(l * c);
        k().conv1d(x.data(), c, l, c, taps.data(), c, k_taps, bias.data(), silu, out.data(), c);
        auto want = conv_reference(x, l, c, taps, k_taps, bias, silu);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5) << k_taps << " " << l << " " << i;
      }
    }
}

// Literal form of the attention with full l x l matrices in double precision.
std::vector<double> attention_reference(size_t l, const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const std::vector<float>& beta,
                                        const std::vector<float>& fast, const std::vector<float>& slow) {
  // The head width is fixed at 32. q, k and v are l × 32, row-major.
  const size_t d = 32;
  // Scales each row to unit length, with the norm floored at 1e-12 so a zero row stays zero
  // instead of dividing by zero.
  auto norm = [&](const std::vector<float>& x) {
    std::vector<double> y(l * d);
    for (size_t i = 0; i < l; ++i) {
      double s = 0;
      for (size_t c = 0; c < d; ++c) s += double(x[i * d + c]) * x[i * d + c];
      s = std::max(std::sqrt(s), 1e-12);
      for (size_t c = 0; c < d; ++c) y[i * d + c] = x[i * d + c] / s;
    }
    return y;
  };
  auto Q = norm(q), K = norm(k);
  // All l × l matrices are row-major. A and S2 are filled only below the diagonal, so their
  // diagonals stay 0.
  std::vector<double> A(l * l, 0), S2(l * l, 0), T(l * l, 0), U(l * d, 0), P(l * l, 0), out(l * d, 0);
  // A[i][j] = -beta_i ⟨K_i, K_j⟩ for every j < i.
  for (size_t i = 0; i < l; ++i)
    for (size_t j = 0; j < i; ++j) {
      double s = 0;
      for (size_t c = 0; c < d; ++c) s += K[i * d + c] * beta[i] * K[j * d + c];
      A[i * l + j] = -s;
    }
  for (size_t i = 0; i < l; ++i)
    for (size_t j = 0; j < i; ++j) {
      double s = 0;
      for (size_t m = 0; m < l; ++m) s += A[i * l + m] * A[j * l + m];  // A times A^T
      S2[i * l + j] = s;
    }
  // T = I + A + S2, so T has 1 on the diagonal and nothing above it.
  for (size_t i = 0; i < l; ++i)
    for (size_t j = 0; j < l; ++j) T[i * l + j] = A[i * l + j] + S2[i * l + j] + (i == j ? 1.0 : 0.0);
  // U = T · (beta ⊙ v): each value row is weighted by its own step's beta before mixing.
  for (size_t i = 0; i < l; ++i)
    for (size_t c = 0; c < d; ++c) {
      double s = 0;
      for (size_t j = 0; j < l; ++j) s += T[i * l + j] * v[j * d + c] * beta[j];
      U[i * d + c] = s;
    }
  // P holds causal query-key products, the diagonal included. Entries above the diagonal stay 0.
  for (size_t i = 0; i < l; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = 0;
      for (size_t c = 0; c < d; ++c) s += Q[i * d + c] * K[j * d + c];
      P[i * l + j] = s;
    }
  for (size_t i = 0; i < l; ++i)
    for (size_t c = 0; c < d; ++c) {
      double f = 0, g = 0;
      for (size_t j = 0; j < l; ++j) {
        f += P[i * l + j] * v[j * d + c] * beta[j];
        g += P[i * l + j] * U[j * d + c];
      }
      // Mixes the direct path f with weight 0.1 · fast[i] and the corrected path g with weight 0.9
      // · slow[i].
      out[i * d + c] = fast[i] * f * 0.1 + slow[i] * g * 0.9;
    }
  return out;
}

struct HeadInputs {
  std::vector<float> q, k, v, beta, fast, slow;
};

// The six arrays use seeds seed through seed + 5. beta, fast and slow are passed through the
// sigmoid so each lies in (0, 1).
HeadInputs random_head(size_t l, uint32_t seed) {
  HeadInputs in{random_values(l * 32, seed), random_values(l * 32, seed + 1), random_values(l * 32, seed + 2),
                random_values(l, seed + 3), random_values(l, seed + 4), random_values(l, seed + 5)};
  for (auto* g : {&in.beta, &in.fast, &in.slow})
    for (float& x : *g) x = float(sigmoid_d(x));
  return in;
}

std::vector<float> run_head(const AttentionKernels& att, size_t l, const HeadInputs& in) {
  // The output is prefilled with -7, so any slot the kernel skips shows up as a mismatch.
  // scratch_floats(l) sizes the working memory for length l.
  std::vector<float> scratch(att.scratch_floats(l)), out(l * 32, -7.0f);
  att.delta_rule_head(l, in.q.data(), 32, in.k.data(), 32, in.v.data(), 32, in.beta.data(), in.fast.data(),
                      in.slow.data(), out.data(), 32, scratch.data());
  return out;
}

// The lengths sit on both sides of 32, 64 and 128 and reach 512, probing how each level blocks the
// sequence.
TEST_P(KernelLevels, AttentionHeadMatchesLiteralForm) {
  for (size_t l : {1u, 2u, 3u, 8u, 17u, 31u, 32u, 33u, 64u, 100u, 127u, 128u, 129u, 130u, 512u}) {
    HeadInputs in = random_head(l, 100 + uint32_t(l));
    auto out = run_head(att(), l, in);
    auto want = attention_reference(l, in.q, in.k, in.v, in.beta, in.fast, in.slow);
    double worst = 0, scale = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      worst = std::max(worst, std::abs(out[i] - want[i]));
      scale = std::max(scale, std::abs(want[i]));
    }
    // The error bound scales with the largest reference value over the whole head, not with each
    // element.
    EXPECT_LE(worst, 1e-5 * std::max(1.0, scale)) << "l=" << l;
  }
}

TEST_P(KernelLevels, AttentionEdgeCases) {
  // l = 1: (0.1 fast + 0.9 slow) <Q0, K0> beta0 v0.
  HeadInputs one = random_head(1, 7);
  auto out = run_head(att(), 1, one);
  double qn = 0, kn = 0, qk = 0;
  for (size_t c = 0; c < 32; ++c) {
    qn += double(one.q[c]) * one.q[c];
    kn += double(one.k[c]) * one.k[c];
    qk += double(one.q[c]) * one.k[c];
  }
  // Dividing ⟨q, k⟩ by sqrt(qn · kn) equals ⟨Q0, K0⟩ after normalization. For l = 1, T is the
  // identity, so both paths reduce to this same product.
  const double factor = (0.1 * one.fast[0] + 0.9 * one.slow[0]) * qk / std::sqrt(qn * kn) * one.beta[0];
  for (size_t c = 0; c < 32; ++c) EXPECT_NEAR(out[c], factor * one.v[c], 1e-5);

  // beta all zero gives zeros.
  HeadInputs zb = random_head(40, 8);
  // With every beta at 0, A, U and the direct sums are all zero. Every output must therefore be
  // exactly 0.
  std::fill(zb.beta.begin(), zb.beta.end(), 0.0f);
  for (float x : run_head(att(), 40, zb)) EXPECT_EQ(x, 0.0f);

  // Causality: a change at step j leaves every earlier step unchanged.
  HeadInputs base = random_head(70, 9);
  auto before = run_head(att(), 70, base);
  HeadInputs changed = base;
  const size_t j = 45;
  // Step 45 changes in its key, value, query, beta and slow gate together.
  for (size_t c = 0; c < 32; ++c) changed.k[j * 32 + c] += 1.0f, changed.v[j * 32 + c] -= 2.0f, changed.q[j * 32 + c] *= 3.0f;
  changed.beta[j] = 0.9f;
  changed.slow[j] = 0.1f;
  auto after = run_head(att(), 70, changed);
  // Steps 0 to 44 must match bit for bit, not just within a tolerance. However a level blocks the
  // sequence, later data may not leak into earlier results.
  for (size_t i = 0; i < j * 32; ++i) ASSERT_EQ(before[i], after[i]) << i;
  EXPECT_NE(before[j * 32], after[j * 32]);

  // A zero key passes nothing on: its value reaches no step, its own included.
  HeadInputs zk = random_head(20, 10);
  // K_6 normalizes to zero, which makes A's row and column 6 zero and P[i][6] zero for every i.
  // The value at step 6 therefore has no path to any output.
  const size_t s = 6;
  std::fill(zk.k.begin() + s * 32, zk.k.begin() + (s + 1) * 32, 0.0f);
  auto with_value = run_head(att(), 20, zk);
  for (size_t c = 0; c < 32; ++c) zk.v[s * 32 + c] = 100.0f;
  auto other_value = run_head(att(), 20, zk);
  for (size_t i = 0; i < with_value.size(); ++i) EXPECT_NEAR(with_value[i], other_value[i], 1e-5);
}

// Inputs far past float exp's range, where a naive exp(-x) would overflow to infinity.
TEST_P(KernelLevels, ErfAndExpStayFiniteAtExtremes) {
  std::vector<float> x = {-1e30f, -1000.0f, -88.0f, 88.0f, 1000.0f, 1e30f};
  std::vector<float> s(x.size());
  k().sigmoid(x.data(), s.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(std::isfinite(s[i]));
    EXPECT_NEAR(s[i], x[i] < 0 ? 0.0 : 1.0, 1e-30 + 1e-7);
  }
  std::vector<float> h = {-1e30f, -50.0f, 50.0f, 1e30f};
  // A null bias runs the GELU-twice path with no bias added. Only the outputs for -1e30 and 50 are
  // checked: 0 and 50.
  k().bias_gelu2(h.data(), h.size(), 1, h.size(), nullptr);
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_EQ(h[2], 50.0f);
}

// Reference: bias[j] + Σ a[i][p] · w[j][p] in double, optionally followed by gelu(gelu(·)).
// Weights are stored one row of kd values per output column.
TEST_P(KernelLevels, PackedProductMatchesDirectSum) {
  // Row counts around the register tile, widths around the panel, bias and GELU-twice epilogue.
  for (size_t m : {1u, 5u, 8u, 13u, 40u})
    for (size_t n : {12u, 36u, 48u, 100u, 384u})
      for (size_t kd : {1u, 7u, 384u}) {
        // Rows of a have stride kd + 3. The three extra floats per row are never read by the
        // reference, so a kernel that read them would disagree.
        auto a = random_values(m * (kd + 3), uint32_t(m * 31 + n * 7 + kd), 0.5f);
        auto w = random_values(n * kd, uint32_t(n + kd), 0.5f);
        auto bias = random_values(n, 99);
        std::vector<float> packed(k().packed_floats(n, kd));
        k().pack_weight(w.data(), kd, n, kd, packed.data());
        // Panel count is the ceiling of n / gemm_nr, so a final partial panel is included.
        const size_t panels = (n + k().gemm_nr - 1) / k().gemm_nr;
        for (bool gelu2 : {false, true}) {
          // Five spare columns per row are filled with -42. The check after each row confirms that
          // nothing was written past column n.
          const size_t ldc = n + 5;
          std::vector<float> c(m * ldc, -42.0f);
          // Two calls over disjoint panel ranges cover every column once.
          const size_t half = panels / 2;
          // With a single panel, half is 0 and the first call covers an empty range. The second
          // call then has to do all the work.
          k().gemm_packed(m, n, kd, a.data(), kd + 3, packed.data(), 0, half, c.data(), ldc, bias.data(), gelu2);
          k().gemm_packed(m, n, kd, a.data(), kd + 3, packed.data(), half, panels, c.data(), ldc, bias.data(), gelu2);
          auto gelu = [](double z) { return 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0))); };
          for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < n; ++j) {
              double s = bias[j];
              for (size_t p = 0; p < kd; ++p) s += double(a[i * (kd + 3) + p]) * w[j * kd + p];
              if (gelu2) s = gelu(gelu(s));
              ASSERT_NEAR(c[i * ldc + j], s, 2e-4 * std::max(1.0, std::abs(s))) << m << " " << n << " " << kd;
            }
            for (size_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], -42.0f);  // nothing past n
          }
        }
      }
}

// Each instance is named after its level through cpu_level_name, so failures read as the variant
// that produced them.
INSTANTIATE_TEST_SUITE_P(Levels, KernelLevels, ::testing::ValuesIn(runnable_levels()),
                         [](const ::testing::TestParamInfo<CpuLevel>& info) {
                           return std::string(cpu_level_name(info.param));
                         });

// ---- tensor-level API ----------------------------------------------------------------------

TEST(EncoderPrimitives, TensorFunctionsCheckShapes) {
  // Four-dimensional q, k and v with a last dimension of 32, beta with one fewer dimension, and
  // gates with a trailing 1.
  Tensor q = Tensor::from_vector({1, 2, 3, 32}, random_values(192, 20));
  Tensor beta = Tensor::from_vector({1, 2, 3}, std::vector<float>(6, 0.5f));
  Tensor gate = Tensor::from_vector({1, 2, 3, 1}, std::vector<float>(6, 0.5f));
  auto ok = delta_rule_attention(q, q, q, beta, gate, gate);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->shape(), q.shape());
  Tensor q3 = Tensor::from_vector({2, 3, 32}, random_values(192, 21));
  // A three-dimensional q is refused. Passing the four-dimensional gate where beta belongs is
  // refused as well.
  EXPECT_FALSE(delta_rule_attention(q3, q3, q3, beta, gate, gate).ok());
  EXPECT_FALSE(delta_rule_attention(q, q, q, gate, gate, gate).ok());

  // The input (1, 2, 3, 4) has mean 2.5 and variance 1.25, so the first output is -1.5 / 1.1180 ≈
  // -1.34164. A row of width 3 is refused against this width-4 norm.
  LayerNorm ln{Tensor::from_vector({4}, {1, 1, 1, 1}), Tensor::from_vector({4}, {0, 0, 0, 0}), 1e-12};
  EXPECT_FALSE(ln.forward(Tensor::from_vector({2, 3}, std::vector<float>(6, 1.0f))).ok());
  auto y = ln.forward(Tensor::from_vector({1, 4}, {1, 2, 3, 4}));
  ASSERT_TRUE(y.ok());
  EXPECT_NEAR(y->data()[0], -1.3416408f, 1e-5);

  // Four taps per channel: channel 0 has 1, 2, 3, 4 and channel 1 has 5, 6, 7, 8.
  DepthwiseConv1d conv{Tensor::from_vector({2, 1, 4}, {1, 2, 3, 4, 5, 6, 7, 8}), Tensor::from_vector({2}, {0.5f, -0.5f}),
                       4, false};
  auto c1 = conv.forward(Tensor::from_vector({1, 1, 2}, {10, 20}));
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(c1->shape(), (std::vector<size_t>{1, 1, 2}));
  // With four taps the padding is 2. For l = 1 only tap index 2 lands on step 0, which picks
  // weight 3 for channel 0 and weight 7 for channel 1.
  EXPECT_FLOAT_EQ(c1->data()[0], 0.5f + 3 * 10);  // l = 1: bias + w2 x[0]
  EXPECT_FLOAT_EQ(c1->data()[1], -0.5f + 7 * 20);
  // A two-dimensional input is refused.
  EXPECT_FALSE(conv.forward(Tensor::from_vector({1, 2}, {1, 2})).ok());

  // The zero row stays 0. The row (3, 4) has norm 5, so its second element is 0.8.
  auto z = l2_normalize(Tensor::from_vector({2, 2}, {0, 0, 3, 4}));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->data()[0], 0.0f);
  EXPECT_FLOAT_EQ(z->data()[3], 0.8f);
}

// For every shape and worker count, each output cell must be covered by exactly one tile: no gaps
// and no overlap.
TEST(EncoderPrimitives, GemmTilesCoverResultOnce) {
  for (size_t m : {1u, 16u, 100u, 4096u})
    for (size_t n : {12u, 384u, 1572u})
      for (size_t workers : {1u, 2u, 8u}) {
        std::vector<int> hits(m * n, 0);
        for (const GemmTile& t : plan_gemm_tiles(m, n, workers))
          for (size_t r = t.r0; r < t.r1; ++r)
            for (size_t c = t.c0; c < t.c1; ++c) ++hits[r * n + c];
        for (int h : hits) ASSERT_EQ(h, 1);
      }
  // The packed product, strided and run tile by tile over panel units as the forward pass runs
  // it, against a direct sum.
  const size_t m = 70, n = 50, k = 33;
  auto a = random_values(m * k, 30), w = random_values(n * k, 31);
  const CpuKernels& kern = cpu_kernels();
  std::vector<float> packed(kern.packed_floats(n, k));
  kern.pack_weight(w.data(), k, n, k, packed.data());
  // The output stride of 64 is wider than n = 50. Each tile offsets a and c by its first row.
  std::vector<float> c(m * 64, 0.0f);
  const size_t panels = (n + kern.gemm_nr - 1) / kern.gemm_nr;
  // Here the planned tiles run over panels, not columns. The c0 and c1 of each tile go straight to
  // gemm_packed as a panel range.
  for (const GemmTile& t : plan_gemm_tiles(m, panels, 3, 1, 1))
    kern.gemm_packed(t.r1 - t.r0, n, k, a.data() + t.r0 * k, k, packed.data(), t.c0, t.c1, c.data() + t.r0 * 64, 64,
                     nullptr, false);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t p = 0; p < k; ++p) s += double(a[i * k + p]) * w[j * k + p];
      ASSERT_NEAR(c[i * 64 + j], s, 1e-4);
    }
}

}  // namespace
}  // namespace zir
