// The encoder's parameter records, the weight source that hands out named tensors of fixed
// shapes, and the loaders that fill the records in their fixed request order. The forward pass
// lives elsewhere; these records only hold tensors and sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "tensor/tensor.h"

namespace zir {

// Sizes of the encoder; nothing in a model directory configures them.
inline constexpr size_t kHiddenSize = 384;
inline constexpr size_t kNumLayers = 6;
inline constexpr size_t kNumHeads = 12;
inline constexpr size_t kHeadDim = 32;  // key and value size of one head
inline constexpr size_t kFfnWidth = 1536;
inline constexpr size_t kVocabSize = 30522;
inline constexpr size_t kMaxPositions = 512;
inline constexpr size_t kTokenTypes = 2;
inline constexpr size_t kConvKernel = 4;
inline constexpr size_t kFluxHidden = 16;  // hidden width of the resonance flux nets

using TensorMap = std::unordered_map<std::string, Tensor>;

// A view over the converted tensors of one weights file plus a name prefix. Prefixing gives a
// new source over the same map; a request checks presence and the exact shape.
class WeightSource {
 public:
  explicit WeightSource(std::shared_ptr<const TensorMap> tensors) : tensors_(std::move(tensors)) {}

  // A source whose prefix has `component` appended; a component may itself contain dots.
  WeightSource pp(std::string_view component) const;
  // The prefix components and `name` joined with ".".
  std::string full_name(std::string_view name) const;
  // The tensor under full_name(name) when it has exactly `shape`; else "cannot find tensor {}"
  // or "shape mismatch for {}, expected: {}, got: {}".
  Result<Tensor> get(const std::vector<size_t>& shape, std::string_view name) const;

 private:
  std::shared_ptr<const TensorMap> tensors_;
  std::vector<std::string> prefix_;
};

// y = x * weight^T (+ bias). weight [out, in], bias [out] when present.
struct Linear {
  Tensor weight;
  std::optional<Tensor> bias;

  static Result<Linear> load(size_t in_dim, size_t out_dim, bool with_bias, const WeightSource& vb);
};

// Row lookup table: weight [rows, dim].
struct EmbeddingTable {
  Tensor weight;

  static Result<EmbeddingTable> load(size_t rows, size_t dim, const WeightSource& vb);
};

struct LayerNorm {
  Tensor weight;  // [384]
  Tensor bias;    // [384]
  double eps = 1e-12;

  static Result<LayerNorm> load(const WeightSource& vb);
  Result<Tensor> forward(const Tensor& x) const;  // x [..., 384] (model/layers.cpp)
};

struct GatedRmsNorm {
  Tensor weight;  // [32]
  Tensor gate;    // [32]; loaded and shape-checked, unused by the forward pass
  double eps = 1e-5;

  static Result<GatedRmsNorm> load(const WeightSource& vb);
  Result<Tensor> forward(const Tensor& x, const Tensor& g) const;  // x, g [..., 32] (model/layers.cpp)
};

// Depthwise convolution over the sequence, one 4-tap filter per channel, SiLU after. It is not
// causal: padded by kernel/2 on each side, step t reads steps t-2 .. t+1 (one step ahead).
struct DepthwiseConv1d {
  Tensor weight;  // [384, 1, 4], stored as "conv.weight"
  Tensor bias;    // [384], stored as "conv.bias"
  uint64_t kernel_size = kConvKernel;
  bool activation = true;  // SiLU after the convolution

  static Result<DepthwiseConv1d> load(const WeightSource& vb);
  Result<Tensor> forward(const Tensor& x) const;  // x [b, l, C] (model/layers.cpp)
};

// Loaded and shape-checked; takes no part in any forward-pass result.
struct ResonanceFlux {
  Tensor w_bilinear;                // "W_bilinear" [12, 32, 32]
  Tensor temp;                      // [12]
  Tensor flux_net_0_weight;         // [16, 65]
  Tensor flux_net_0_bias;           // [16]
  Tensor flux_net_2_weight;         // [1, 16]
  Tensor flux_net_2_bias;           // [1]
  Tensor token_flux_proj_0_weight;  // [16, 64]
  Tensor token_flux_proj_0_bias;    // [16]
  Tensor token_flux_proj_2_weight;  // [1, 16]
  Tensor token_flux_proj_2_bias;    // [1]
  uint64_t key_dim = kHeadDim;
  uint64_t value_dim = kHeadDim;
  uint64_t num_heads = kNumHeads;

  static Result<ResonanceFlux> load(const WeightSource& vb);
};

// One delta-rule attention layer; fields in load order.
struct DeltaNetLayer {
  Linear q_proj, k_proj, v_proj;  // 384 -> 384, no bias
  Linear b_proj;                  // 384 -> 12, no bias
  DepthwiseConv1d q_conv1d, k_conv1d, v_conv1d;
  Linear fast_decay_proj;  // 384 -> 12 with bias (unused by the forward pass)
  Tensor fast_decay_bias;  // [12] (unused)
  Linear slow_decay_proj;  // 384 -> 12 with bias (unused)
  Tensor slow_decay_bias;  // [12] (unused)
  Linear fast_gate_proj, slow_gate_proj;  // 384 -> 12, no bias
  ResonanceFlux resonance_flux;           // (unused)
  Linear g_proj;                          // 384 -> 384, no bias
  GatedRmsNorm o_norm;
  Linear o_proj;  // 384 -> 384, no bias

  static Result<DeltaNetLayer> load(const WeightSource& vb);
};

struct Embeddings {
  EmbeddingTable word_embeddings;        // 30522 x 384
  EmbeddingTable position_embeddings;    // 512 x 384
  EmbeddingTable token_type_embeddings;  // 2 x 384
  LayerNorm layer_norm;                  // under "LayerNorm"

  static Result<Embeddings> load(const WeightSource& vb);
};

}  // namespace zir
