// Python methods index, stream_index and index_passages.
#include "binding/method_registry.h"

#include "engine/indexing.h"

namespace zir::binding {

namespace {

// embedding defaults to None, in which case index_document receives an empty optional. The method
// returns nothing because the body returns void.
const MethodRegistration index_method{
    "index", Borrow::Exclusive, {arg("doc_id"), arg("text"), opt("embedding")},
    "Index a document for retrieval",
    [](ZirEngine& engine, const std::string& doc_id, const std::string& text,
       const std::optional<Float32MatrixView>& embedding) { index_document(engine, doc_id, text, embedding); }};

// A text of at least kBytesFreedInBackground bytes counts as a long list. It is freed on the
// background thread after the call.
const MethodRegistration stream_index_method{
    "stream_index", Borrow::Exclusive, {arg("doc_id"), arg("text"), arg("chunk_size", 100000)},
    "Stream index a long document",
    [](ZirEngine& engine, const std::string& doc_id, const std::string& text, uint64_t chunk_size) {
      return stream_index(engine, doc_id, text, chunk_size);
    }};

// Five of the seven parameters have literal defaults, so index_passages(doc_id, text) is a
// complete call.
const MethodRegistration index_passages_method{
    "index_passages", Borrow::Exclusive,
    {arg("doc_id"), arg("text"), arg("chunk_size", 2000), arg("stride", 1000), arg("max_chars", 80000),
     arg("normalize", true), arg("batch_size", 32)},
    "Index a document AND compute/store passage embeddings for legacy LongEmbed MaxSim.\n"
    "\n"
    "This keeps the full text + token indexes as usual, but additionally stores multiple\n"
    "passage embeddings per doc (doc_id -> [emb1, emb2, ...]).\n"
    "\n"
    "Intended for semantic-heavy LongEmbed tasks (e.g. QMSum/SummScreenFD), where\n"
    "MaxSim over passages can outperform a single doc embedding.",
    [](ZirEngine& engine, const std::string& doc_id, const std::string& text, uint64_t chunk_size, uint64_t stride,
       uint64_t max_chars, bool normalize, uint64_t batch_size) {
      // PassageOptions is aggregate-initialised, so the arguments must follow its member order:
      // chunk_size, stride, max_chars, normalize, batch_size.
      return index_passages(engine, doc_id, text, PassageOptions{chunk_size, stride, max_chars, normalize, batch_size});
    }};

}  // namespace

}  // namespace zir::binding
