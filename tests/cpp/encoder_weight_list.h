// The encoder's 245 weight tensors in request order, with the part whose failure line names
// each one; written out independently of the loaders, for the tests that build models in memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zir {
namespace {

// One tensor of the list: its full name, its shape as a list of dimension sizes, and the part
// string that groups it.
struct Named {
  std::string name;
  std::vector<size_t> shape;
  std::string part;  // the part whose failure line carries this tensor
};

// The tensor list in request order, written out independently of the loaders.
inline std::vector<Named> request_order() {
  // The five embedding tensors come first; the vocabulary table is 30522 rows by 384 columns, and
  // 384 is the width that every later shape repeats.
  std::vector<Named> out = {
      {"embeddings.word_embeddings.weight", {30522, 384}, "embeddings"},
      {"embeddings.position_embeddings.weight", {512, 384}, "embeddings"},
      {"embeddings.token_type_embeddings.weight", {2, 384}, "embeddings"},
      {"embeddings.LayerNorm.weight", {384}, "embeddings"},
      {"embeddings.LayerNorm.bias", {384}, "embeddings"},
  };
  // There are six layers, and each one appends 32 layer tensors plus 8 norm and feed-forward
  // tensors, so the list holds 5 + 6 × 40 = 245 entries.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    // The prefix l ends with a dot so that it joins tensor names, while part drops the dot; layer
    // 2 gives "deltanet_layers.2." and "deltanet_layers.2".
    const std::string l = "deltanet_layers." + n + ".";
    const std::string part = "deltanet_layers." + n;
    // These names are relative to the layer prefix, and their order here is the order in which
    // they appear in the returned list.
    const std::vector<std::pair<std::string, std::vector<size_t>>> layer = {
        {"q_proj.weight", {384, 384}}, {"k_proj.weight", {384, 384}}, {"v_proj.weight", {384, 384}},
        {"b_proj.weight", {12, 384}}, {"q_conv1d.conv.weight", {384, 1, 4}}, {"q_conv1d.conv.bias", {384}},
        {"k_conv1d.conv.weight", {384, 1, 4}}, {"k_conv1d.conv.bias", {384}}, {"v_conv1d.conv.weight", {384, 1, 4}},
        {"v_conv1d.conv.bias", {384}}, {"fast_decay_proj.weight", {12, 384}}, {"fast_decay_proj.bias", {12}},
        {"fast_decay_bias", {12}}, {"slow_decay_proj.weight", {12, 384}}, {"slow_decay_proj.bias", {12}},
        {"slow_decay_bias", {12}}, {"fast_gate_proj.weight", {12, 384}}, {"slow_gate_proj.weight", {12, 384}},
        {"resonance_flux.W_bilinear", {12, 32, 32}}, {"resonance_flux.temp", {12}},
        {"resonance_flux.flux_net.0.weight", {16, 65}}, {"resonance_flux.flux_net.0.bias", {16}},
        {"resonance_flux.flux_net.2.weight", {1, 16}}, {"resonance_flux.flux_net.2.bias", {1}},
        {"resonance_flux.token_flux_proj.0.weight", {16, 64}}, {"resonance_flux.token_flux_proj.0.bias", {16}},
        {"resonance_flux.token_flux_proj.2.weight", {1, 16}}, {"resonance_flux.token_flux_proj.2.bias", {1}},
        {"g_proj.weight", {384, 384}}, {"o_norm.weight", {32}}, {"o_norm.gate", {32}}, {"o_proj.weight", {384, 384}},
    };
    for (const auto& [name, shape] : layer) out.push_back({l + name, shape, part});
    out.push_back({"deltanet_norms." + n + ".weight", {384}, "deltanet_norms." + n});
    out.push_back({"deltanet_norms." + n + ".bias", {384}, "deltanet_norms." + n});
    // The deltanet_ffns tensors are grouped under the part "ffn_intermediates", not under their
    // own name prefix; this dense weight widens 384 to 1536, and ffn_outputs narrows it back.
    out.push_back({"deltanet_ffns." + n + ".dense.weight", {1536, 384}, "ffn_intermediates." + n});
    out.push_back({"deltanet_ffns." + n + ".dense.bias", {1536}, "ffn_intermediates." + n});
    out.push_back({"ffn_outputs." + n + ".dense.weight", {384, 1536}, "ffn_outputs." + n});
    out.push_back({"ffn_outputs." + n + ".dense.bias", {384}, "ffn_outputs." + n});
    out.push_back({"ffn_norms." + n + ".weight", {384}, "ffn_norms." + n});
    out.push_back({"ffn_norms." + n + ".bias", {384}, "ffn_norms." + n});
  }
  // Each call builds the whole 245-entry list again and returns it by value.
  return out;
}

}  // namespace
}  // namespace zir
