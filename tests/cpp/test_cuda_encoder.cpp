// The encoder on a GPU, checked without one: the host build of every kernel against the CPU
// kernels (1e-5), the PTX image against the kernel table, and the whole GPU pass through the fake
// driver (host memory, kernels run by their host twins, cuBLAS products on the CPU) against the
// CPU pass (1e-4), with its launch and copy counts and every failure line.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/interrupt.h"
#include "encoder_weight_list.h"
#include "fake_cuda_harness.h"
#include "model/attention_kernel.h"
#include "model/delta_net_model.h"
#include "model/forward.h"
#include "model/layers.h"
#include "tensor/cpu_kernels.h"
#include "tensor/cuda/cuda_device.h"
#include "tensor/cuda/cuda_tensor.h"
#include "tensor/cuda/device_kernels.h"
#include "tensor/cuda/kernel_table.h"

namespace zir {
namespace {

namespace k = cuda::kernels;

std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// Every thread index of a launch, one after another (what the fake driver does too).
template <class Args>
void run_host(void (*body)(size_t, const Args&), size_t threads, const Args& args) {
  for (size_t i = 0; i < threads; ++i) body(i, args);
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

const CpuKernels& cpu() { return cpu_kernels_scalar(); }

// ---- host builds of the kernels against the CPU kernels ----------------------------------------

TEST(HostKernels, EmbeddingNormMatchesAddLayerNorm) {
  const size_t width = 384, vocab = 7, steps = 5, seqs = 2;
  auto word = random_values(vocab * width, 1), type0 = random_values(width, 2), pos = random_values(steps * width, 3);
  auto w = random_values(width, 4), b = random_values(width, 5);
  std::vector<unsigned> ids = {3, 0, 6, 6, 1, 2, 5, 0, 4, 3};
  std::vector<float> got(seqs * steps * width);
  run_host(&k::embed_layer_norm, got.size() / width,
           k::EmbedArgs{seqs * steps, width, steps, ids.data(), word.data(), type0.data(), pos.data(), w.data(),
                        b.data(), 1e-12f, got.data()});
  std::vector<float> want(got.size()), row(width);
  for (size_t r = 0; r < seqs * steps; ++r) {
    for (size_t c = 0; c < width; ++c) row[c] = word[ids[r] * width + c] + type0[c];
    cpu().add_layer_norm(row.data(), width, pos.data() + (r % steps) * width, width, nullptr,
                         want.data() + r * width, width, 1, width, w.data(), b.data(), 1e-12f);
  }
  EXPECT_LT(max_abs_diff(got, want), 1e-5f);
}

TEST(HostKernels, AddLayerNormWithAndWithoutBias) {
  const size_t rows = 6, width = 384, ld_add = 400;
  auto x = random_values(rows * width, 6, 2.0f), add = random_values(rows * ld_add, 7);
  auto add_bias = random_values(width, 8), w = random_values(width, 9), b = random_values(width, 10);
  for (const float* bias : {static_cast<const float*>(nullptr), static_cast<const float*>(add_bias.data())}) {
    std::vector<float> got = x, want(x.size());
    run_host(&k::add_layer_norm, rows,
             k::AddNormArgs{rows, width, got.data(), add.data(), ld_add, bias, w.data(), b.data(), 1e-12f});
    cpu().add_layer_norm(x.data(), width, add.data(), ld_add, bias, want.data(), width, rows, width, w.data(),
                         b.data(), 1e-12f);
    EXPECT_LT(max_abs_diff(got, want), 1e-5f) << (bias ? "with bias" : "without bias");
  }
}

// Sequences of different own lengths in one padded pass: each is convolved only over its own
// steps (rows past them come out zero), in head-major order.
TEST(HostKernels, ConvolutionMatchesCpuPerSequenceAndProjection) {
  const size_t channels = 384, heads = 12, steps = 7, taps = 4, ldz = 1200, seqs = 3;
  const std::vector<unsigned> own = {7, 1, 4};
  const size_t rows = seqs * steps;
  auto z = random_values(rows * ldz, 11);
  std::vector<std::vector<float>> weight, bias;
  for (uint32_t p = 0; p < 3; ++p) {
    weight.push_back(random_values(channels * taps, 12 + p));
    bias.push_back(random_values(channels, 20 + p));
  }
  for (unsigned silu : {0u, 1u}) {
    std::vector<float> got(3 * rows * channels, -1.0f);
    run_host(&k::conv_silu_qkv, got.size(),
             k::ConvArgs{got.size(), channels, heads, steps, own.data(), z.data(), ldz,
                         {weight[0].data(), weight[1].data(), weight[2].data()},
                         {bias[0].data(), bias[1].data(), bias[2].data()}, taps, silu, rows * channels, got.data()});
    for (size_t p = 0; p < 3; ++p) {
      std::vector<float> tap_rows(taps * channels);  // the CPU kernel reads taps as [K][C]
      for (size_t c = 0; c < channels; ++c)
        for (size_t r = 0; r < taps; ++r) tap_rows[r * channels + c] = weight[p][c * taps + r];
      for (size_t s = 0; s < seqs; ++s) {
        std::vector<float> want(steps * channels, 0.0f);
        cpu().conv1d(z.data() + s * steps * ldz + p * channels, ldz, own[s], channels, tap_rows.data(), channels,
                     taps, bias[p].data(), silu != 0, want.data(), channels);
        std::vector<float> part(steps * channels);
        for (size_t t = 0; t < steps; ++t)
          for (size_t c = 0; c < channels; ++c)
            part[t * channels + c] =
                got[p * rows * channels + ((s * heads + c / 32) * steps + t) * 32 + c % 32];
        EXPECT_LT(max_abs_diff(part, want), 1e-5f) << "projection " << p << " sequence " << s << " silu " << silu;
      }
    }
  }
}

TEST(HostKernels, GateSigmoidBiasGeluAndNormalisation) {
  const size_t heads = 12, steps = 3, seqs = 2, rows = seqs * steps, ldz = 50, col0 = 10;
  auto z = random_values(rows * ldz, 30, 6.0f);
  std::vector<float> gates(3 * rows * heads);
  run_host(&k::gate_sigmoid, gates.size(),
           k::GateArgs{gates.size(), heads, steps, z.data(), ldz, col0, rows * heads, gates.data()});
  std::vector<float> got, want;
  for (size_t g = 0; g < 3; ++g)
    for (size_t s = 0; s < seqs; ++s)
      for (size_t h = 0; h < heads; ++h)
        for (size_t t = 0; t < steps; ++t) {
          float v = z[(s * steps + t) * ldz + col0 + g * heads + h];
          cpu().sigmoid(&v, &v, 1);
          want.push_back(v);
          got.push_back(gates[g * rows * heads + (s * heads + h) * steps + t]);
        }
  EXPECT_LT(max_abs_diff(got, want), 1e-5f);

  const size_t cols = 1536;
  auto h = random_values(4 * cols, 31, 3.0f), hb = random_values(cols, 32);
  std::vector<float> hg = h, hw = h;
  run_host(&k::bias_gelu2, hg.size(), k::BiasGelu2Args{hg.size(), cols, hb.data(), hg.data()});
  cpu().bias_gelu2(hw.data(), cols, 4, cols, hb.data());
  EXPECT_LT(max_abs_diff(hg, hw), 1e-5f);

  std::vector<float> rowsv = random_values(3 * 384, 33);
  std::fill(rowsv.begin() + 384, rowsv.begin() + 768, 0.0f);  // a zero row stays zero
  std::vector<float> lg = rowsv, lw(rowsv.size());
  run_host(&k::l2_normalize, 3, k::L2Args{3, 384, lg.data()});
  cpu().l2_normalize_rows(rowsv.data(), 384, lw.data(), 384, 3, 384);
  EXPECT_LT(max_abs_diff(lg, lw), 1e-5f);
  for (size_t c = 384; c < 768; ++c) EXPECT_EQ(lg[c], 0.0f);
}

TEST(HostKernels, MaskedMeanOverRealStepsOnly) {
  const size_t width = 384, steps = 4;
  const std::vector<unsigned> real = {4, 2, 0};
  auto x = random_values(real.size() * steps * width, 34);
  std::vector<float> got(real.size() * width, -1.0f);
  run_host(&k::masked_mean, got.size(), k::PoolArgs{got.size(), width, steps, real.data(), x.data(), got.data()});
  for (size_t s = 0; s < real.size(); ++s)
    for (size_t c = 0; c < width; ++c) {
      double acc = 0.0;
      for (size_t t = 0; t < real[s]; ++t) acc += x[(s * steps + t) * width + c];
      const float want = real[s] == 0 ? 0.0f : static_cast<float>(acc) / static_cast<float>(real[s]);
      EXPECT_NEAR(got[s * width + c], want, 1e-6f);
    }
}

// The attention kernels composed the way the GPU pass composes them (chunk by chunk, every chunk
// at once), with plain host products in place of cuBLAS, against the CPU head kernel followed by
// the CPU gated RMS norm.
// blocks x [32 x 32]: c (+)= op(a) * op(b), row-major blocks 1024 floats apart (c's ldc/stride given).
void host_blocks(size_t blocks, const float* a, bool ta, const float* b, bool tb, float* c, bool acc,
                 size_t ldc = 32, size_t c_stride = 1024) {
  for (size_t blk = 0; blk < blocks; ++blk)
    for (size_t i = 0; i < 32; ++i)
      for (size_t j = 0; j < 32; ++j) {
        double sum = 0.0;
        for (size_t p = 0; p < 32; ++p)
          sum += double(ta ? a[blk * 1024 + p * 32 + i] : a[blk * 1024 + i * 32 + p]) *
                 double(tb ? b[blk * 1024 + j * 32 + p] : b[blk * 1024 + p * 32 + j]);
        float& out = c[blk * c_stride + i * ldc + j];
        out = static_cast<float>(sum) + (acc ? out : 0.0f);
      }
}

TEST(HostKernels, DeltaRuleKernelsComposeToTheCpuHead) {
  for (size_t l : {1, 3, 32, 37, 70}) {
    const size_t seqs = 2, heads = 2, hd = 32, tiles = seqs * heads, rows = seqs * l, ldz = heads * hd * 2;
    const size_t chunks = (l + 31) / 32, lc = chunks * 32, blocks = tiles * chunks;
    auto q = random_values(tiles * l * hd, 40 + l), kx = random_values(tiles * l * hd, 41 + l);
    auto v = random_values(tiles * l * hd, 42 + l);
    std::vector<float> beta = random_values(tiles * l, 43 + l), fast = random_values(tiles * l, 44 + l);
    std::vector<float> slow = random_values(tiles * l, 45 + l);
    for (auto* g : {&beta, &fast, &slow}) cpu().sigmoid(g->data(), g->data(), g->size());
    std::fill(kx.begin() + 2 * hd, kx.begin() + 3 * hd, 0.0f);  // an all-zero key passes on nothing
    auto zg = random_values(rows * ldz, 46 + l);                 // gate inputs in columns [hd*heads, ...)
    auto norm_w = random_values(hd, 47 + l);

    const size_t n = tiles * lc * hd;
    std::vector<float> qn(n), kn(n), vb(n), bp(tiles * lc), e(n), u(n), sq(n), c(n), s1(n), d(n), s3(n);
    std::vector<float> fg(2 * n), out(rows * ldz, 0.0f);
    run_host(&k::chunk_prepare, tiles * lc,
             k::ChunkPrepareArgs{tiles * lc, l, lc, q.data(), kx.data(), v.data(), beta.data(), qn.data(), kn.data(),
                                 vb.data(), bp.data()});
    auto scan = [&](float* m) { run_host(&k::chunk_scan, tiles * 1024, k::ChunkScanArgs{tiles * 1024, chunks, m, nullptr}); };
    auto tril = [&](size_t offset) { run_host(&k::tril_mask, sq.size(), k::TrilArgs{sq.size(), 32, offset, sq.data()}); };
    host_blocks(blocks, kn.data(), true, kn.data(), false, c.data(), false);
    host_blocks(blocks, kn.data(), true, vb.data(), false, s1.data(), false);
    scan(c.data());
    scan(s1.data());
    host_blocks(blocks, kn.data(), false, kn.data(), true, sq.data(), false);
    tril(0);
    host_blocks(blocks, kn.data(), false, c.data(), false, e.data(), false);
    host_blocks(blocks, sq.data(), false, kn.data(), false, e.data(), true);
    run_host(&k::chunk_combine, n, k::ChunkCombineArgs{n, bp.data(), kn.data(), -1.0f, e.data()});
    host_blocks(blocks, e.data(), true, vb.data(), false, d.data(), false);
    scan(d.data());
    host_blocks(blocks, kn.data(), false, e.data(), true, sq.data(), false);
    tril(0);
    host_blocks(blocks, kn.data(), false, d.data(), false, u.data(), false);
    host_blocks(blocks, sq.data(), false, vb.data(), false, u.data(), true);
    run_host(&k::chunk_combine, n, k::ChunkCombineArgs{n, bp.data(), vb.data(), 1.0f, u.data()});
    host_blocks(blocks, kn.data(), true, u.data(), false, s3.data(), false);
    scan(s3.data());
    host_blocks(blocks, qn.data(), false, kn.data(), true, sq.data(), false);
    tril(1);
    host_blocks(blocks, qn.data(), false, s1.data(), false, fg.data(), false, 64, 2048);
    host_blocks(blocks, sq.data(), false, vb.data(), false, fg.data(), true, 64, 2048);
    host_blocks(blocks, qn.data(), false, s3.data(), false, fg.data() + 32, false, 64, 2048);
    host_blocks(blocks, sq.data(), false, u.data(), false, fg.data() + 32, true, 64, 2048);
    run_host(&k::attn_output, tiles * l,
             k::AttnOutputArgs{tiles * l, 0, heads, l, lc, fg.data(), fast.data(), slow.data(), zg.data() + heads * hd,
                               ldz, norm_w.data(), 1e-5f, out.data(), ldz});

    const AttentionKernels& att = attention_kernels_scalar();
    std::vector<float> scratch(att.scratch_floats(l)), head(l * hd), want(l * hd);
    const size_t sh = l * hd;
    for (size_t tile = 0; tile < tiles; ++tile) {
      const size_t s = tile / heads, h = tile % heads;
      att.delta_rule_head(l, q.data() + tile * sh, hd, kx.data() + tile * sh, hd, v.data() + tile * sh, hd,
                          beta.data() + tile * l, fast.data() + tile * l, slow.data() + tile * l, head.data(), hd,
                          scratch.data());
      cpu().gated_rms_norm(head.data(), hd, zg.data() + s * l * ldz + heads * hd + h * hd, ldz, norm_w.data(), 1e-5f,
                           want.data(), hd, l, hd);
      std::vector<float> got(l * hd);
      for (size_t st = 0; st < l; ++st)
        for (size_t dd = 0; dd < hd; ++dd) got[st * hd + dd] = out[(s * l + st) * ldz + h * hd + dd];
      EXPECT_LT(max_abs_diff(got, want), 1e-5f) << "l=" << l << " tile " << tile;
    }
  }
}

// ---- the PTX image -------------------------------------------------------------------------------

TEST(KernelImage, PtxHoldsEveryKernelOfTheTable) {
  const std::string_view ptx = cuda::embedded_ptx();
  if (ptx.empty()) GTEST_SKIP() << "built without nvcc: no PTX image to check";
  EXPECT_NE(ptx.find(".version"), std::string_view::npos);
  for (const char* name : cuda::kKernelEntryNames)
    EXPECT_NE(ptx.find(".entry " + std::string(name) + "("), std::string_view::npos) << name;
}

// ---- the GPU pass through the fake driver --------------------------------------------------------

// A random model (weights scaled so activations stay in range), on the CPU and on a fake device.
TensorMap random_weights() {
  TensorMap map;
  uint64_t state = 0x9e3779b97f4a7c15ull;  // xorshift: 12 million values cheaply
  for (const Named& t : request_order()) {
    const bool norm_weight = t.name.ends_with("LayerNorm.weight") || t.name.ends_with("norm.weight") ||
                             (t.name.find("_norms.") != std::string::npos && t.name.ends_with(".weight"));
    const bool conv = t.name.find("conv1d") != std::string::npos;
    const float scale = conv ? 0.4f : (norm_weight ? 0.2f : 0.06f);
    Tensor x = Tensor::zeros(t.shape);
    for (size_t i = 0; i < x.numel(); ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      const float u = static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f;
      x.mutable_data()[i] = (norm_weight ? 1.0f : 0.0f) + scale * u;
    }
    map.emplace(t.name, std::move(x));
  }
  return map;
}

struct Models {
  DeltaNetModel cpu, gpu;
};

// The CPU model is left empty unless asked for.
Models make_models(bool with_cpu = true) {
  TensorMap host = random_weights();
  auto device = cuda::CudaDevice::open(0).value();
  TensorMap on_device;
  for (const auto& [name, t] : host)
    on_device.emplace(name, Tensor::on_device(std::make_shared<const cuda::CudaTensor>(
                                cuda::CudaTensor::from_host(device, t.shape(), t.data()).value())));
  auto src = [](TensorMap m) { return WeightSource(std::make_shared<const TensorMap>(std::move(m))); };
  Models m{{}, assemble_model(ComputeDevice::cuda(device), std::nullopt, src(std::move(on_device))).value()};
  if (with_cpu) m.cpu = assemble_model(ComputeDevice::cpu(), std::nullopt, src(std::move(host))).value();
  return m;
}

std::string words(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "w" + std::to_string(i * 7 % 13) + " ";
  return s;
}

// "max=<largest difference> rows=<count>" or the first error.
std::string compare(const Result<std::vector<EmbeddingVector>>& a, const Result<std::vector<EmbeddingVector>>& b) {
  if (!a) return "cpu: " + a.error().message;
  if (!b) return "gpu: " + b.error().message;
  if (a->size() != b->size()) return "row counts differ";
  float m = 0.0f;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].size() != kHiddenSize || (*b)[i].size() != kHiddenSize) return "row width";
    m = std::max(m, max_abs_diff((*a)[i], (*b)[i]));
  }
  char text[64];
  std::snprintf(text, sizeof text, "max=%g rows=%zu", m, a->size());
  return text;
}

float parse_max(const std::string& out) {
  if (out.rfind("max=", 0) != 0) return 1e9f;
  return std::stof(out.substr(4));
}

const std::vector<std::string> kTexts = {"the cat sat", "", words(70), "a", words(9), "b c d e"};
const std::vector<std::string_view> kViews(kTexts.begin(), kTexts.end());

TEST(CudaPassOnFakeDriver, EmbedTextsMatchesTheCpuPass) {
  ChildRun run = run_child(kFake, [] {
    Models m = make_models();
    return compare(m.cpu.embed_texts(kTexts, true, 2), m.gpu.embed_texts(kTexts, true, 2)) + ";" +
           compare(embed_each_alone(m.cpu, kViews, false), embed_each_alone(m.gpu, kViews, false));
  });
  ASSERT_EQ(run.exit_code, 0);
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t end = run.out.find(';', at);
    const std::string part = run.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_LT(parse_max(part), 1e-4f) << part;
    EXPECT_NE(part.find("rows=6"), std::string::npos) << part;
    at = end + 1;
  }
}

// Small limits force several passes and several attention slices per layer; the rows stay the same.
TEST(CudaPassOnFakeDriver, BoundedPassesAndSlicesGiveTheSameRows) {
  ChildRun run = run_child(kFake, [] {
    Models m = make_models();
    std::vector<PackedSequence> seqs;
    for (const std::string& t : kTexts) {
      std::vector<uint32_t> ids = fallback_token_ids(t);
      seqs.push_back({ids, ids.size()});
    }
    seqs[3].ids.resize(seqs[3].ids.size() + 3, 0);  // padding steps after the real ones
    fake_peak_bytes();
    auto whole = embed_packed_cuda(m.gpu, seqs, true);
    const long whole_peak = fake_peak_bytes();
    const std::string before = fake_counts();
    // 40 rows per pass; a tile of L steps (padded to whole chunks of 32) takes 385 floats per
    // padded step, so this budget holds 3 tiles of 96 padded steps or 9 of 32.
    auto bounded = embed_packed_cuda(m.gpu, seqs, true, {40, 3 * 385 * 96});
    const long bounded_peak = fake_peak_bytes();
    // Per pass: 5076 floats per row of activations (x, projections, head-major q/k/v, gates,
    // o_proj output, feed-forward hidden), the pooled rows, the attention budget, region
    // alignment and the uploaded ids.
    const long bound = 4 * (72 * 5076 + 4 * 384 + 3 * 385 * 96 + 20 * 64 + 2 * 4 + 72);
    const std::string memory = bounded_peak <= bound && bounded_peak < whole_peak
                                   ? "bounded"
                                   : "peak " + std::to_string(bounded_peak) + " of bound " + std::to_string(bound) +
                                         ", whole " + std::to_string(whole_peak);
    return compare(whole, bounded) + "|" + before + "|" + fake_counts() + "|" + memory + "|" +
           compare(embed_packed(m.cpu, seqs, true), whole);
  });
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(parse_max(run.out), 0.0f) << run.out;
  EXPECT_LT(parse_max(run.out.substr(run.out.rfind('|') + 1)), 1e-4f) << run.out;
  // By length the sequences hold 2, 5, 6, 6, 11 and 72 steps. Whole, that is two passes (adding
  // the 72 steps would more than double the first pass's rows) of one slice each: 93 launches
  // and 150 products per pass. Bounded, it is {2, 5, 6, 6}, {11} and {72}: 48, 12 and 12 tiles
  // in 6, 2 and 4 slices, 33 + 60 s launches and 60 + 90 s products each; one upload and one
  // download per pass.
  const size_t first = run.out.find('|'), second = run.out.find('|', first + 1);
  EXPECT_EQ(run.out.substr(first + 1, second - first - 1), "launches=186 products=300 uploads=247 downloads=2");
  const size_t third = run.out.find('|', second + 1);
  EXPECT_EQ(run.out.substr(second + 1, third - second - 1), "launches=1005 products=1560 uploads=250 downloads=5");
  EXPECT_EQ(run.out.substr(third + 1, run.out.rfind('|') - third - 1), "bounded");
}

// The launch and copy counts of a pass do not depend on how many texts it holds.
TEST(CudaPassOnFakeDriver, LaunchesPerPassAreFixed) {
  ChildRun run = run_child(kFake, [] {
    Models m = make_models(/*with_cpu=*/false);
    std::string out;
    const std::vector<std::string> similar = {"one two", "three four five", "six", "seven eight"};
    for (size_t n : {1, 4}) {
      std::vector<std::string> texts(similar.begin(), similar.begin() + static_cast<long>(n));
      const std::string before = fake_counts();
      auto rows = m.gpu.embed_texts(texts, true, 32);
      out += before + " -> " + fake_counts() + (rows ? "" : " " + rows.error().message) + "\n";
    }
    return out;
  });
  // Counters run on from the weight uploads (245 of them) and earlier passes.
  EXPECT_EQ(run.out,
            "launches=0 products=0 uploads=245 downloads=0 -> launches=93 products=150 uploads=246 downloads=1\n"
            "launches=93 products=150 uploads=246 downloads=1 -> launches=186 products=300 uploads=247 downloads=2\n");
}

// The host primitives refuse tensors in GPU memory instead of reading through a null pointer.
TEST(CudaPassOnFakeDriver, HostPrimitivesRefuseDeviceTensors) {
  ChildRun run = run_child(kFake, [] {
    auto device = cuda::CudaDevice::open(0).value();
    std::vector<float> ones(384, 1.0f);
    Tensor on_gpu = Tensor::on_device(std::make_shared<const cuda::CudaTensor>(
        cuda::CudaTensor::from_host(device, {384}, ones.data()).value()));
    LayerNorm norm{on_gpu, on_gpu, 1e-12};
    auto r = norm.forward(Tensor::zeros({2, 384}));
    auto s = l2_normalize(on_gpu);
    return (r ? std::string("computed") : r.error().message) + "|" + (s ? "computed" : s.error().message) + "|" +
           (on_gpu.data() == nullptr ? "no host data" : "host data");
  });
  EXPECT_EQ(run.out,
            "layer_norm computes on host tensors; an operand is in GPU memory|"
            "l2_normalize computes on host tensors; an operand is in GPU memory|no host data");
}

// An interruption stops the pass between layers: nothing more is queued after the check fires.
TEST(CudaPassOnFakeDriver, InterruptionStopsBetweenLayers) {
  ChildRun run = run_child(kFake, [] {
    Models m = make_models(/*with_cpu=*/false);
    static int asked = 0;
    ScopedInterruptCheck check([] { return ++asked == 3; });  // before the pass, layer 0, layer 1
    auto rows = m.gpu.embed_texts(std::vector<std::string>{"some words here"}, true, 8);
    return (rows ? std::string("finished") : rows.error().message == interrupted_error().message
                                                  ? std::string("interrupted")
                                                  : rows.error().message) +
           " " + fake_counts();
  });
  // The embedding launch and layer 0's 15 launches and 25 products, then nothing.
  EXPECT_EQ(run.out, "interrupted launches=16 products=25 uploads=246 downloads=0");
}

struct PassFailureCase {
  const char* label;
  const char* fail;
  std::string error;
};

void PrintTo(const PassFailureCase& c, std::ostream* os) { *os << c.label; }

class PassFailure : public ::testing::TestWithParam<PassFailureCase> {};

// One text, 12 tiles in one slice. Per layer i: plain products 10i+1..10i+10 are the 7
// projections, o_proj, the intermediate and the output map (the 15 attention products are
// strided-batched); launches 15i+2..15i+16 are the convolution, the gates, 10 attention
// launches, the norm, the GELU and the second norm; launch 1 embeds, 92 pools, 93 normalises.
TEST_P(PassFailure, BecomesTheStepsErrorText) {
  const auto& c = GetParam();
  ChildRun run = run_child(kFake, [&c] {
    Models m = make_models(/*with_cpu=*/false);
    setenv("ZIR_FAKE_CUDA_FAIL", c.fail, 1);
    auto rows = m.gpu.embed_texts(std::vector<std::string>{"some words here"}, true, 8);
    return rows ? std::string("no error") : rows.error().message;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, c.error);
}

const std::string kLaunchFailed = "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719): unspecified launch failure";
const std::string kBlasFailed = "failed: CUBLAS_STATUS_EXECUTION_FAILED (13)";

INSTANTIATE_TEST_SUITE_P(
    Steps, PassFailure,
    ::testing::Values(
        PassFailureCase{"pass_memory", "cuMemAllocAsync=2",
                        "Tensor error: cuMemAllocAsync failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
        PassFailureCase{"upload", "cuMemcpyHtoDAsync=700",
                        "Tensor error: cuMemcpyHtoDAsync failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory "
                        "access was encountered"},
        PassFailureCase{"embedding", "cuLaunchKernel@1=719", "Embeddings error: " + kLaunchFailed + " (zir_embed_layer_norm)"},
        PassFailureCase{"projection", "cublasSgemm@1=13", "DeltaNet layer 0 error: cublasSgemm " + kBlasFailed},
        PassFailureCase{"attention_product", "cublasSgemmStridedBatched@16=13",
                        "DeltaNet layer 1 error: cublasSgemmStridedBatched " + kBlasFailed},
        PassFailureCase{"convolution", "cuLaunchKernel@17=719",
                        "DeltaNet layer 1 error: " + kLaunchFailed + " (zir_conv_silu_qkv)"},
        PassFailureCase{"gated_norm", "cuLaunchKernel@13=719", "DeltaNet layer 0 error: " + kLaunchFailed + " (zir_attn_output)"},
        PassFailureCase{"o_proj", "cublasSgemm@18=13", "DeltaNet layer 1 error: cublasSgemm " + kBlasFailed},
        PassFailureCase{"attention_norm", "cuLaunchKernel@29=719",
                        "DeltaNet norm 1 error: " + kLaunchFailed + " (zir_add_layer_norm)"},
        PassFailureCase{"intermediate", "cublasSgemm@29=13", "FFN intermediate 2 error: cublasSgemm " + kBlasFailed},
        PassFailureCase{"gelu", "cuLaunchKernel@45=719", "FFN intermediate 2 error: " + kLaunchFailed + " (zir_bias_gelu2)"},
        PassFailureCase{"output_map", "cublasSgemm@60=13", "FFN output 5 error: cublasSgemm " + kBlasFailed},
        PassFailureCase{"output_norm", "cuLaunchKernel@91=719",
                        "FFN norm 5 error: " + kLaunchFailed + " (zir_add_layer_norm)"},
        PassFailureCase{"pooling", "cuLaunchKernel@92=719", "Sum error: " + kLaunchFailed + " (zir_masked_mean)"},
        PassFailureCase{"normalisation", "cuLaunchKernel@93=719", "L2norm error: " + kLaunchFailed + " (zir_l2_normalize)"},
        PassFailureCase{"download", "cuMemcpyDtoHAsync=700",
                        "To vec error: cuMemcpyDtoHAsync failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory "
                        "access was encountered"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zir
