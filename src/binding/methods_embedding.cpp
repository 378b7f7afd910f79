// Python methods encode, count_tokens and truncate_embeddings.
#include "binding/method_registry.h"

#include "engine/embedding.h"

namespace zir::binding {

namespace {

// encode takes the exclusive borrow because it can store texts for recall. normalize and
// batch_size get literal defaults when omitted. doc_ids and store_for_recall default to None and
// reach encode as empty optionals. texts is taken by value, and each string counts as an owning
// item, so a batch of at least kArgumentItemsFreedInBackground texts is freed on the background
// thread after the call.
const MethodRegistration encode_method{
    "encode", Borrow::Exclusive,
    {arg("texts"), arg("normalize", true), arg("batch_size", 32), opt("doc_ids"), opt("store_for_recall")},
    "Encode texts to embeddings\n"
    "\n"
    "Returns a float32 array with one 384-value row per text; a text estimated at more than 512\n"
    "tokens is cut into super-chunks and gives one row per super-chunk. normalize scales rows to\n"
    "unit length; batch_size sets how many windows of a long text run together. With\n"
    "store_for_recall=True (default: False) the texts are also indexed for recall, under doc_ids\n"
    "or generated ids \"doc_<n>\" (not on the obx_dropin back end).",
    [](ZirEngine& engine, std::vector<std::string> texts, bool normalize, uint64_t batch_size,
       std::optional<std::vector<std::string>> doc_ids, std::optional<bool> store_for_recall) {
      // checked_array gets ErrorKind::Runtime here; truncate_embeddings below passes
      // ErrorKind::Value.
      return checked_array(encode(engine, texts, normalize, batch_size, doc_ids, store_for_recall),
                           ErrorKind::Runtime);
    }};

// The body never touches the engine, so it takes the shared borrow and an unnamed const
// ZirEngine&. The receiver check still requires self to be a ZirEngine.
const MethodRegistration count_tokens_method{
    "count_tokens", Borrow::Shared, {arg("text")},
    "Estimate token count for a text.\n"
    "\n"
    "The estimate is 1.3 tokens per white-space-separated word, at least 1; encode takes the\n"
    "long-text path above 512.",
    [](const ZirEngine&, const std::string& text) -> uint64_t { return count_tokens(text); }};

// Both arguments are required. The engine parameter is ignored, but the frame still checks the
// receiver and takes the shared borrow before converting embeddings.
const MethodRegistration truncate_embeddings_method{
    "truncate_embeddings", Borrow::Shared, {arg("embeddings"), arg("target_dim")},
    "Truncate embeddings to target dimension with L2 normalization.\n"
    "\n"
    "target_dim 64, 128 or 256 keeps the first values of each row and rescales it to unit length;\n"
    "384 returns the rows unchanged.",
    [](const ZirEngine&, Float32MatrixView embeddings, uint64_t target_dim) {
      return checked_array(truncate_embeddings(embeddings, target_dim), ErrorKind::Value);
    }};

}  // namespace

}  // namespace zir::binding
