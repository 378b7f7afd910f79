// The loaded encoder: its compute device, optional tokenizer and every parameter record, and
// DeltaNetModel::load, which builds it from a model directory or a weights file.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/device.h"
#include "model/weights.h"
#include "tokenizer/tokenizer.h"

namespace zir {

// The CPU forward pass's weights in the layout its products read, built at the first pass and
// shared by copies of the model (model/forward.cpp).
struct ForwardCache;
std::shared_ptr<ForwardCache> make_forward_cache();

// Truncation of the model's tokenizer (special tokens included).
inline constexpr size_t kModelMaxTokens = 512;

struct DeltaNetModel {
  ComputeDevice device;                     // where every tensor of the model lives
  std::optional<tok::Tokenizer> tokenizer;  // absent: the forward pass uses the fallback tokenizer
  Embeddings embeddings;
  std::vector<DeltaNetLayer> deltanet_layers;  // kNumLayers entries, index = layer number
  std::vector<LayerNorm> deltanet_norms;       // after each layer's attention
  std::vector<Linear> ffn_intermediates;       // 384 -> 1536 with bias ("deltanet_ffns.{i}.dense")
  std::vector<Linear> ffn_outputs;             // 1536 -> 384 with bias ("ffn_outputs.{i}.dense")
  std::vector<LayerNorm> ffn_norms;            // after each layer's feed-forward part
  // Set by assemble_model; null (weights packed per pass) for a model put together by hand.
  std::shared_ptr<ForwardCache> forward_cache;

  // Builds the model from a directory holding model.safetensors (and optionally tokenizer.json)
  // or from a weights file named directly. Prints only the device lines; the error is a
  // runtime Error whose message is the load failure text.
  static Result<DeltaNetModel> load(const std::string& model_path);

  // One 384-float row per text, in order (model/forward.cpp); the error text of the first failure.
  // A span, so that one text (a whole book, for index) is embedded without a copy.
  Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string> texts, bool normalize,
                                                      uint64_t batch_size) const;
};

// The record-building steps of a load: the embedding block, then per layer the attention layer,
// its norm, the two feed-forward maps and their norm, each requested from `vb` in that order.
// The error is the load's failure text ("Failed to build ...").
Result<DeltaNetModel> assemble_model(ComputeDevice device, std::optional<tok::Tokenizer> tokenizer,
                                     const WeightSource& vb);

}  // namespace zir
