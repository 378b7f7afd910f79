// The weight source and the loaders of the encoder's parameter records. Each loader asks for
// its tensors in a fixed order and returns the first error unchanged.
#include "model/weights.h"

namespace zir {

// A copy is returned with one more name component, and the source is left unchanged. Sibling calls
// such as vb.pp("q_proj") and vb.pp("k_proj") therefore extend the same prefix independently, and
// the copies refer to the same tensor map.
WeightSource WeightSource::pp(std::string_view component) const {
  WeightSource out = *this;
  out.prefix_.emplace_back(component);
  return out;
}

// Prefix components and the name are joined with dots: prefix [q_conv1d] and name "conv.weight"
// give "q_conv1d.conv.weight".
std::string WeightSource::full_name(std::string_view name) const {
  std::string full;
  for (const std::string& c : prefix_) {
    full += c;
    full += '.';
  }
  full += name;
  return full;
}

// The lookup uses the exact full name. The stored shape must equal the requested one in every
// dimension, so a transposed or differently ranked tensor is an error and is never reshaped.
Result<Tensor> WeightSource::get(const std::vector<size_t>& shape, std::string_view name) const {
  std::string full = full_name(name);
  auto it = tensors_->find(full);
  if (it == tensors_->end()) return Error::runtime("cannot find tensor " + full);
  if (it->second.shape() != shape) {
    return Error::runtime("shape mismatch for " + full + ", expected: " + shape_text(shape) +
                          ", got: " + shape_text(it->second.shape()));
  }
  return it->second;  // shares the storage: no copy of the data
}

// Assigns the tensor or returns its error from the enclosing loader.
#define ZIR_TRY_ASSIGN(dst, expr)            \
  do {                                       \
    auto zir_r_ = (expr);                    \
    if (!zir_r_.ok()) return zir_r_.take_error(); \
    (dst) = std::move(zir_r_).value();       \
  } while (0)

// The weight must be [out_dim, in_dim]; b_proj, for instance, needs [kNumHeads, kHiddenSize].
// Without with_bias, no "bias" tensor is looked up and bias keeps its default.
Result<Linear> Linear::load(size_t in_dim, size_t out_dim, bool with_bias, const WeightSource& vb) {
  Linear l;
  ZIR_TRY_ASSIGN(l.weight, vb.get({out_dim, in_dim}, "weight"));
  if (with_bias) {
    Tensor b;
    ZIR_TRY_ASSIGN(b, vb.get({out_dim}, "bias"));
    l.bias = std::move(b);
  }
  return l;
}

Result<EmbeddingTable> EmbeddingTable::load(size_t rows, size_t dim, const WeightSource& vb) {
  EmbeddingTable e;
  ZIR_TRY_ASSIGN(e.weight, vb.get({rows, dim}, "weight"));
  return e;
}

// Both vectors must be kHiddenSize long, and eps is set here, not read from the file.
Result<LayerNorm> LayerNorm::load(const WeightSource& vb) {
  LayerNorm n;
  ZIR_TRY_ASSIGN(n.weight, vb.get({kHiddenSize}, "weight"));
  ZIR_TRY_ASSIGN(n.bias, vb.get({kHiddenSize}, "bias"));
  n.eps = 1e-12;
  return n;
}

// The weight and gate must be kHeadDim long, and eps is fixed here rather than read from the file.
Result<GatedRmsNorm> GatedRmsNorm::load(const WeightSource& vb) {
  GatedRmsNorm n;
  ZIR_TRY_ASSIGN(n.weight, vb.get({kHeadDim}, "weight"));
  ZIR_TRY_ASSIGN(n.gate, vb.get({kHeadDim}, "gate"));
  n.eps = 1e-5;
  return n;
}

// The requested shape [kHiddenSize, 1, kConvKernel] is the layout DepthwiseConv1d::forward checks
// for, with kernel_size set to the same kConvKernel. The activation is switched on for every
// loaded convolution.
Result<DepthwiseConv1d> DepthwiseConv1d::load(const WeightSource& vb) {
  DepthwiseConv1d c;
  ZIR_TRY_ASSIGN(c.weight, vb.get({kHiddenSize, 1, kConvKernel}, "conv.weight"));
  ZIR_TRY_ASSIGN(c.bias, vb.get({kHiddenSize}, "conv.bias"));
  c.kernel_size = kConvKernel;
  c.activation = true;
  return c;
}

// Ten tensors are loaded in a fixed order. The dimension fields come from the same constants the
// shapes were checked against, not from the file.
Result<ResonanceFlux> ResonanceFlux::load(const WeightSource& vb) {
  ResonanceFlux f;
  ZIR_TRY_ASSIGN(f.w_bilinear, vb.get({kNumHeads, kHeadDim, kHeadDim}, "W_bilinear"));
  ZIR_TRY_ASSIGN(f.temp, vb.get({kNumHeads}, "temp"));
  ZIR_TRY_ASSIGN(f.flux_net_0_weight, vb.get({kFluxHidden, 2 * kHeadDim + 1}, "flux_net.0.weight"));
  ZIR_TRY_ASSIGN(f.flux_net_0_bias, vb.get({kFluxHidden}, "flux_net.0.bias"));
  ZIR_TRY_ASSIGN(f.flux_net_2_weight, vb.get({1, kFluxHidden}, "flux_net.2.weight"));
  ZIR_TRY_ASSIGN(f.flux_net_2_bias, vb.get({1}, "flux_net.2.bias"));
  ZIR_TRY_ASSIGN(f.token_flux_proj_0_weight, vb.get({kFluxHidden, 2 * kHeadDim}, "token_flux_proj.0.weight"));
  ZIR_TRY_ASSIGN(f.token_flux_proj_0_bias, vb.get({kFluxHidden}, "token_flux_proj.0.bias"));
  ZIR_TRY_ASSIGN(f.token_flux_proj_2_weight, vb.get({1, kFluxHidden}, "token_flux_proj.2.weight"));
  ZIR_TRY_ASSIGN(f.token_flux_proj_2_bias, vb.get({1}, "token_flux_proj.2.bias"));
  f.key_dim = kHeadDim;
  f.value_dim = kHeadDim;
  f.num_heads = kNumHeads;
  return f;
}

// Each sub-record is loaded under its own component name, in this order, so the first missing or
// misshapen tensor in this sequence is the error returned. The two decay projections load with a
// bias, and a separate per-head bias vector is also read at this level.
Result<DeltaNetLayer> DeltaNetLayer::load(const WeightSource& vb) {
  DeltaNetLayer l;
  ZIR_TRY_ASSIGN(l.q_proj, Linear::load(kHiddenSize, kHiddenSize, false, vb.pp("q_proj")));
  ZIR_TRY_ASSIGN(l.k_proj, Linear::load(kHiddenSize, kHiddenSize, false, vb.pp("k_proj")));
  ZIR_TRY_ASSIGN(l.v_proj, Linear::load(kHiddenSize, kHiddenSize, false, vb.pp("v_proj")));
  ZIR_TRY_ASSIGN(l.b_proj, Linear::load(kHiddenSize, kNumHeads, false, vb.pp("b_proj")));
  ZIR_TRY_ASSIGN(l.q_conv1d, DepthwiseConv1d::load(vb.pp("q_conv1d")));
  ZIR_TRY_ASSIGN(l.k_conv1d, DepthwiseConv1d::load(vb.pp("k_conv1d")));
  ZIR_TRY_ASSIGN(l.v_conv1d, DepthwiseConv1d::load(vb.pp("v_conv1d")));
  ZIR_TRY_ASSIGN(l.fast_decay_proj, Linear::load(kHiddenSize, kNumHeads, true, vb.pp("fast_decay_proj")));
  ZIR_TRY_ASSIGN(l.fast_decay_bias, vb.get({kNumHeads}, "fast_decay_bias"));
  ZIR_TRY_ASSIGN(l.slow_decay_proj, Linear::load(kHiddenSize, kNumHeads, true, vb.pp("slow_decay_proj")));
  ZIR_TRY_ASSIGN(l.slow_decay_bias, vb.get({kNumHeads}, "slow_decay_bias"));
  ZIR_TRY_ASSIGN(l.fast_gate_proj, Linear::load(kHiddenSize, kNumHeads, false, vb.pp("fast_gate_proj")));
  ZIR_TRY_ASSIGN(l.slow_gate_proj, Linear::load(kHiddenSize, kNumHeads, false, vb.pp("slow_gate_proj")));
  ZIR_TRY_ASSIGN(l.resonance_flux, ResonanceFlux::load(vb.pp("resonance_flux")));
  ZIR_TRY_ASSIGN(l.g_proj, Linear::load(kHiddenSize, kHiddenSize, false, vb.pp("g_proj")));
  ZIR_TRY_ASSIGN(l.o_norm, GatedRmsNorm::load(vb.pp("o_norm")));
  ZIR_TRY_ASSIGN(l.o_proj, Linear::load(kHiddenSize, kHiddenSize, false, vb.pp("o_proj")));
  return l;
}

// The three tables share the hidden width and differ only in row count, and the normalisation is
// looked up under the component "LayerNorm".
Result<Embeddings> Embeddings::load(const WeightSource& vb) {
  Embeddings e;
  ZIR_TRY_ASSIGN(e.word_embeddings, EmbeddingTable::load(kVocabSize, kHiddenSize, vb.pp("word_embeddings")));
  ZIR_TRY_ASSIGN(e.position_embeddings, EmbeddingTable::load(kMaxPositions, kHiddenSize, vb.pp("position_embeddings")));
  ZIR_TRY_ASSIGN(e.token_type_embeddings, EmbeddingTable::load(kTokenTypes, kHiddenSize, vb.pp("token_type_embeddings")));
  ZIR_TRY_ASSIGN(e.layer_norm, LayerNorm::load(vb.pp("LayerNorm")));
  return e;
}

#undef ZIR_TRY_ASSIGN

}  // namespace zir
