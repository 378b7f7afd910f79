// The encoder's forward pass: token ids of a text (model tokenizer or the built-in fallback),
// DeltaNetModel::embed_texts with its batches, and the packed pass underneath it that runs many
// sequences together, each on its own: fused CPU loops (forward.cpp) or, for a model on a GPU,
// cuBLAS products and the GPU kernels (forward_cuda.cpp); the model's device chooses.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/delta_net_model.h"

namespace zir {

using EmbeddingVector = std::vector<float>;  // kHiddenSize values

// Failure texts of the forward pass; the last {} is the detail, a first {} the layer number.
// The fused CPU pass can fail in three places only: allocating a chunk's buffers or packed
// weights, looking up ids or positions the embedding tables do not have, and allocating inside
// a layer. On a GPU every driver, cuBLAS and launch failure is the text of the step that made
// it: the upload and the pass's memory (kTensor), the embedding block, each layer's attention
// block, norms and feed-forward maps, the pooling, the normalisation and the download.
namespace forward_errors {
inline constexpr std::string_view kTensor = "Tensor error: {}";
inline constexpr std::string_view kEmbeddings = "Embeddings error: {}";
inline constexpr std::string_view kLayer = "DeltaNet layer {} error: {}";
inline constexpr std::string_view kNorm = "DeltaNet norm {} error: {}";
inline constexpr std::string_view kFfnIntermediate = "FFN intermediate {} error: {}";
inline constexpr std::string_view kFfnOutput = "FFN output {} error: {}";
inline constexpr std::string_view kFfnNorm = "FFN norm {} error: {}";
inline constexpr std::string_view kSum = "Sum error: {}";
inline constexpr std::string_view kL2Norm = "L2norm error: {}";
inline constexpr std::string_view kToVec = "To vec error: {}";
}  // namespace forward_errors

// [101], one id per white-space-separated word (at most 510 words; lower-cased, hashed with
// h = h * 31 + byte over its UTF-8 bytes, mapped to (h mod 29522) + 1000), then [102].
std::vector<uint32_t> fallback_token_ids(std::string_view text);

// Ids of one text as the model sees them: its tokenizer with special tokens, trailing 0 ids
// dropped (unless every id is 0); the fallback ids when there is no tokenizer or it fails.
// Nothing when the interruption check stopped the tokenizer (the fallback would read the
// whole text again): the packed pass asks the check before it starts.
std::vector<uint32_t> model_token_ids(const DeltaNetModel& model, std::string_view text);

// One sequence of a packed pass: `ids` are its steps; only the first `real_len` are pooled.
// Steps after them stand for the padding of a larger batch (id 0, ordinary steps inside the
// layers), which the convolution's look-ahead lets the last real steps read.
struct PackedSequence {
  std::vector<uint32_t> ids;
  size_t real_len = 0;
};

// Steps after the last real one that can still reach it: one per layer through the
// convolution's one-step look-ahead. Padding beyond them cannot change a pooled row.
inline constexpr size_t kLookAheadSteps = kNumLayers;

// Runs every sequence through the encoder on its own (no sequence sees another) and returns its
// masked mean over the real steps, L2-normalised when normalize is set; a sequence without
// real steps gives zeros. Sequences are processed in chunks that bound memory; inside a chunk
// the matrix products and the per-(sequence, head) attention tiles run on the pool.
Result<std::vector<EmbeddingVector>> embed_packed(const DeltaNetModel& model, const std::vector<PackedSequence>& seqs,
                                                  bool normalize);

// Device memory of the GPU pass: a pass holds at most pass_rows rows of activations (sequences
// padded to the pass's longest; one sequence always fits), and one attention slice at most
// attention_floats floats of l x l scratch (one (sequence, head) tile always fits).
struct CudaPassLimits {
  size_t pass_rows = 4096;
  size_t attention_floats = size_t{16} << 20;
};

// The packed pass on the model's GPU (model/forward_cuda.cpp), for sequences that all have real
// steps and valid ids: their pooled rows, L2-normalised on the device when normalize is set.
Result<std::vector<EmbeddingVector>> embed_packed_cuda(const DeltaNetModel& model,
                                                       const std::vector<PackedSequence>& seqs, bool normalize,
                                                       const CudaPassLimits& limits = {});

// Each text embedded as a batch of its own, all in one packed pass: row i equals
// model.embed_texts({texts[i]}, normalize, 1) up to float rounding. Views, so that the texts
// (a whole book among them) are not copied.
Result<std::vector<EmbeddingVector>> embed_each_alone(const DeltaNetModel& model, std::span<const std::string_view> texts,
                                                      bool normalize);

// "{}" placeholders of a message template replaced in order.
std::string format_message(std::string_view pattern, std::initializer_list<std::string> args);

}  // namespace zir
