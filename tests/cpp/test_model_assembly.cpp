// Building the model's records from a weight source: every one of the 245 tensors is requested,
// in the fixed order, with the failure text naming the part and the full tensor name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder_weight_list.h"
#include "model/delta_net_model.h"

namespace zir {
namespace {

class ModelAssembly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    order_ = new std::vector<Named>(request_order());
    full_ = new TensorMap();
    float v = 0;
    for (const Named& t : *order_) {
      Tensor x = Tensor::zeros(t.shape);
      x.mutable_data()[0] = v += 1;  // tells the tensors apart
      full_->emplace(t.name, std::move(x));
    }
  }
  static void TearDownTestSuite() {
    delete full_;
    delete order_;
  }

  static Result<DeltaNetModel> assemble(const TensorMap& map) {
    return assemble_model(ComputeDevice::cpu(), std::nullopt, WeightSource(std::make_shared<const TensorMap>(map)));
  }

  static std::vector<Named>* order_;
  static TensorMap* full_;
};

std::vector<Named>* ModelAssembly::order_ = nullptr;
TensorMap* ModelAssembly::full_ = nullptr;

TEST_F(ModelAssembly, CompleteSourceFillsEveryRecord) {
  ASSERT_EQ(order_->size(), 245u);
  TensorMap map = *full_;
  map.emplace("deltanet_layers.6.q_proj.weight", Tensor::zeros({384, 384}));  // a seventh layer
  map.emplace("deltanet_layers.0.q_proj.bias", Tensor::zeros({384}));         // a bias nobody asks for
  auto m = assemble(map);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->deltanet_layers.size(), 6u);
  EXPECT_EQ(m->deltanet_norms.size(), 6u);
  EXPECT_EQ(m->ffn_intermediates.size(), 6u);
  EXPECT_EQ(m->ffn_outputs.size(), 6u);
  EXPECT_EQ(m->ffn_norms.size(), 6u);
  EXPECT_FALSE(m->deltanet_layers[0].q_proj.bias.has_value());
  ASSERT_TRUE(m->ffn_intermediates[2].bias.has_value());
  // Each field holds the tensor of its own name (storage shared with the source, not copied).
  EXPECT_EQ(m->ffn_intermediates[2].bias->data(), full_->at("deltanet_ffns.2.dense.bias").data());
  EXPECT_EQ(m->deltanet_layers[4].o_norm.gate.data(), full_->at("deltanet_layers.4.o_norm.gate").data());
  EXPECT_EQ(m->deltanet_layers[5].resonance_flux.token_flux_proj_2_bias.data(),
            full_->at("deltanet_layers.5.resonance_flux.token_flux_proj.2.bias").data());
  EXPECT_EQ(m->embeddings.layer_norm.bias.data(), full_->at("embeddings.LayerNorm.bias").data());
  EXPECT_EQ(m->deltanet_norms[3].weight.data(), full_->at("deltanet_norms.3.weight").data());
  EXPECT_EQ(m->ffn_outputs[1].weight.data(), full_->at("ffn_outputs.1.dense.weight").data());
  EXPECT_EQ(m->deltanet_layers[0].slow_decay_bias.data(), full_->at("deltanet_layers.0.slow_decay_bias").data());
  EXPECT_DOUBLE_EQ(m->embeddings.layer_norm.eps, 1e-12);
  EXPECT_DOUBLE_EQ(m->deltanet_layers[0].o_norm.eps, 1e-5);
  EXPECT_EQ(m->deltanet_layers[0].q_conv1d.kernel_size, 4u);
  EXPECT_TRUE(m->deltanet_layers[0].q_conv1d.activation);
  EXPECT_EQ(m->deltanet_layers[0].resonance_flux.num_heads, 12u);
}

// Removing tensor k and its successor must report tensor k: every tensor is requested, and
// each one before the next.
TEST_F(ModelAssembly, EveryTensorIsRequestedInOrder) {
  for (size_t k = 0; k < order_->size(); ++k) {
    const Named& t = (*order_)[k];
    TensorMap map = *full_;
    map.erase(t.name);
    if (k + 1 < order_->size()) map.erase((*order_)[k + 1].name);
    auto m = assemble(map);
    ASSERT_FALSE(m.ok()) << t.name;
    EXPECT_EQ(m.error().message, "Failed to build " + t.part + ": cannot find tensor " + t.name);
  }
}

TEST_F(ModelAssembly, EveryShapeIsChecked) {
  for (const Named& t : *order_) {
    TensorMap map = *full_;
    std::vector<size_t> wrong = t.shape;
    wrong.push_back(1);
    map.insert_or_assign(t.name, Tensor::zeros(wrong));
    auto m = assemble(map);
    ASSERT_FALSE(m.ok()) << t.name;
    EXPECT_EQ(m.error().message, "Failed to build " + t.part + ": shape mismatch for " + t.name +
                                     ", expected: " + shape_text(t.shape) + ", got: " + shape_text(wrong));
  }
}

}  // namespace
}  // namespace zir
