// DeltaNetModel::load: model path rules, the optional tokenizer, reading and parsing the weights
// file, converting every tensor once into its own f32 tensor, and building the records in their
// fixed request order.
#include "model/delta_net_model.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "common/thread_pool.h"
#include "model/safetensors.h"
#include "tensor/cuda/cuda_tensor.h"
#include "text/unicode.h"

namespace zir {

namespace {

constexpr std::string_view kWeightsFileName = "model.safetensors";
constexpr std::string_view kTokenizerFileName = "tokenizer.json";
// Largest files read. The encoder's weights take about a hundred megabytes and tokenizer
// descriptions a few; anything far beyond is not a model file, and reading it whole would only
// exhaust memory.
constexpr size_t kMaxWeightsBytes = size_t{4} << 30;
constexpr size_t kMaxTokenizerBytes = size_t{256} << 20;

// stat(2) following symbolic links: a dangling link does not exist.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The tokenizer of the model directory, or nothing when the file is missing or unusable.
std::optional<tok::Tokenizer> load_tokenizer(const std::string& path) {
  if (!path_exists(path)) return std::nullopt;
  auto text = safetensors::FileBuffer::read(path, kMaxTokenizerBytes);
  if (!text.ok()) return std::nullopt;
  std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
  if (!zir::text::is_valid_utf8(json)) return std::nullopt;
  Result<tok::Tokenizer> tokenizer = [&]() -> Result<tok::Tokenizer> {
    try {
      return tok::Tokenizer::from_json(json);
    } catch (const std::exception& e) {  // a tokenizer that cannot be built is simply absent
      return Error::runtime(e.what());
    }
  }();
  if (!tokenizer.ok()) return std::nullopt;
  tokenizer->set_truncation(kModelMaxTokens);  // padding is always off
  return std::move(tokenizer).value();
}

// Converts every tensor of the file (requested or not) into its own f32 tensor. The tensor
// bytes are read as little-endian f32 whatever dtype the header declares; the element count
// (byte length / 4, rounded down) must equal the shape's product. Counts are checked in the
// reader's order first, so the first bad tensor is the one named; the copies then run on the pool
// (host) or go one by one to the GPU, the first failing copy named with the driver's text.
Status convert_all(const std::vector<safetensors::TensorView>& views, const ComputeDevice& device, TensorMap& map) {
  for (const auto& v : views) {
    size_t numel = 0;
    if (!checked_numel(v.shape, numel) || v.byte_len / sizeof(float) != numel) {
      return Error::runtime("Failed to convert tensor " + v.name + ": shape " + shape_text(v.shape) +
                            " needs " + std::to_string(numel) + " f32 values, the data holds " +
                            std::to_string(v.byte_len / sizeof(float)) + " (" + std::to_string(v.byte_len) +
                            " bytes of " + v.dtype + ")");
    }
  }
  if (device.is_cuda()) {
    map.reserve(views.size());
    for (const auto& v : views) {
      auto stored = cuda::CudaTensor::from_host_bytes(device.cuda_handle(), v.shape, v.bytes);
      if (!stored) return Error::runtime("Failed to convert tensor " + v.name + ": " + stored.error().message);
      map.emplace(v.name, Tensor::on_device(std::make_shared<const cuda::CudaTensor>(std::move(stored).value())));
    }
    return {};
  }
  std::vector<Tensor> tensors(views.size());
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_failure{kNone};
  parallel_for(views.size(), [&](size_t i) {
    try {
      tensors[i] = Tensor::from_le_bytes(views[i].bytes, views[i].shape);
    } catch (const std::exception&) {
      size_t expected = kNone;
      while (i < expected && !first_failure.compare_exchange_weak(expected, i)) {
      }
    }
  });
  if (size_t f = first_failure.load(); f != kNone) {
    return Error::runtime("Failed to convert tensor " + views[f].name + ": out of memory allocating " +
                          std::to_string(views[f].byte_len) + " bytes");
  }
  map.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) map.emplace(views[i].name, std::move(tensors[i]));
  return {};
}

Error failed(std::string_view what, const std::string& detail) {
  return Error::runtime(std::string(what) + detail);
}

Error failed_layer(std::string_view part, size_t i, const Error& inner) {
  return Error::runtime("Failed to build " + std::string(part) + "." + std::to_string(i) + ": " + inner.message);
}

}  // namespace

Result<DeltaNetModel> DeltaNetModel::load(const std::string& model_path) {
  DeltaNetModel model;
  model.device = select_device();

  namespace fs = std::filesystem;
  std::string weights_path, tokenizer_path;
  if (is_regular_file(model_path)) {
    weights_path = model_path;
    tokenizer_path = (fs::path(model_path).parent_path() / kTokenizerFileName).string();
  } else {
    weights_path = (fs::path(model_path) / kWeightsFileName).string();
    tokenizer_path = (fs::path(model_path) / kTokenizerFileName).string();
    if (!path_exists(weights_path)) return Error::runtime("Model weights not found at " + model_path);
  }

  model.tokenizer = load_tokenizer(tokenizer_path);

  std::shared_ptr<const TensorMap> tensors;
  {
    // The file buffer lives only until every tensor has its own copy.
    auto buffer = safetensors::FileBuffer::read(weights_path, kMaxWeightsBytes);
    if (!buffer.ok()) return failed("Failed to read weights: ", buffer.error().message);
    auto views = safetensors::parse(buffer->data(), buffer->size());
    if (!views.ok()) return failed("Failed to parse safetensors: ", views.error().message);
    auto converted = std::make_shared<TensorMap>();
    if (Status st = convert_all(*views, model.device, *converted); !st.ok()) return st.take_error();
    tensors = std::move(converted);
  }

  // Unrequested tensors are released with the map when `tensors` goes out of scope.
  return assemble_model(std::move(model.device), std::move(model.tokenizer), WeightSource(tensors));
}

Result<DeltaNetModel> assemble_model(ComputeDevice device, std::optional<tok::Tokenizer> tokenizer,
                                     const WeightSource& vb) {
  DeltaNetModel model;
  model.device = std::move(device);
  model.tokenizer = std::move(tokenizer);
  model.forward_cache = make_forward_cache();
  auto embeddings = Embeddings::load(vb.pp("embeddings"));
  if (!embeddings.ok()) return failed("Failed to build embeddings: ", embeddings.error().message);
  model.embeddings = std::move(embeddings).value();

  for (size_t i = 0; i < kNumLayers; ++i) {
    const std::string n = std::to_string(i);
    auto layer = DeltaNetLayer::load(vb.pp("deltanet_layers." + n));
    if (!layer.ok()) return failed_layer("deltanet_layers", i, layer.error());
    model.deltanet_layers.push_back(std::move(layer).value());

    auto norm = LayerNorm::load(vb.pp("deltanet_norms." + n));
    if (!norm.ok()) return failed_layer("deltanet_norms", i, norm.error());
    model.deltanet_norms.push_back(std::move(norm).value());

    auto inter = Linear::load(kHiddenSize, kFfnWidth, true, vb.pp("deltanet_ffns." + n).pp("dense"));
    if (!inter.ok()) return failed_layer("ffn_intermediates", i, inter.error());
    model.ffn_intermediates.push_back(std::move(inter).value());

    auto out = Linear::load(kFfnWidth, kHiddenSize, true, vb.pp("ffn_outputs." + n).pp("dense"));
    if (!out.ok()) return failed_layer("ffn_outputs", i, out.error());
    model.ffn_outputs.push_back(std::move(out).value());

    auto ffn_norm = LayerNorm::load(vb.pp("ffn_norms." + n));
    if (!ffn_norm.ok()) return failed_layer("ffn_norms", i, ffn_norm.error());
    model.ffn_norms.push_back(std::move(ffn_norm).value());
  }
  return model;
}

}  // namespace zir
