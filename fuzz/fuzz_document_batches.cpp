// libFuzzer target for the Document batch inputs of add_crystalline_docs and add_hybrid_docs:
// ids, flat embeddings, passage counts, gammas and document words of any lengths (consistent or
// not) and values (NaN, infinities), on engines of small dimensions, followed by the searches
// over what was added. A batch whose lists disagree must be refused with an error value and
// change nothing; an accepted one must leave every per-document list of both engines the same
// length. A batch call never throws; a search may end in an internal fault (a C++ exception,
// which the call frame turns into the Python exception) for impossible queries. Anything else
// that goes wrong is a crash here.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/hybrid.h"
#include "engine/quantized.h"
#include "engine/zir_engine.h"
#include "fuzz_input_reader.h"

namespace {

struct Batch {
  std::vector<std::string> ids;
  std::vector<float> embeddings_flat;
  std::vector<uint64_t> passage_counts;
  std::vector<float> gammas;
  std::vector<std::vector<std::string>> doc_words;
};

// Lists of free lengths, or (with `row_len`) one entry per id and sum(counts) rows of *row_len
// floats: a batch that the engine of that dim accepts, so that searches run over accepted data as
// often as refusals are tried.
Batch read_batch(zir::fuzz::InputReader& in, std::optional<uint64_t> row_len) {
  Batch b;
  const size_t docs = in.count(6);
  auto length = [&](size_t limit) { return row_len ? docs : in.count(limit); };
  for (size_t i = 0; i < docs; ++i) b.ids.push_back(in.text(6));
  for (size_t i = 0, n = length(6); i < n; ++i) b.passage_counts.push_back(in.byte() % 5);
  uint64_t rows = 0;
  for (uint64_t c : b.passage_counts) rows += c;
  const size_t values = row_len ? rows * *row_len : in.count(64);
  for (size_t i = 0; i < values; ++i) b.embeddings_flat.push_back(in.number());
  for (size_t i = 0, n = length(6); i < n; ++i) b.gammas.push_back(in.number());
  for (size_t i = 0, n = length(6); i < n; ++i) {
    std::vector<std::string> words;
    for (size_t j = 0, m = in.count(5); j < m; ++j) words.push_back(in.text(8));
    b.doc_words.push_back(std::move(words));
  }
  return b;
}

std::vector<float> read_vector(zir::fuzz::InputReader& in, size_t max) {
  std::vector<float> v;
  for (size_t i = 0, n = in.count(max); i < n; ++i) v.push_back(in.number());
  return v;
}

// Every per-document list of each engine's quantized side, and its code store.
std::vector<size_t> quantized_shape(const zir::ZirEngine& engine) {
  const zir::CrystallineIndex& c = engine.crystalline;
  std::vector<size_t> shape = {c.quantized_doc_ids.size(), c.passage_counts.size(), c.passage_offsets.size(),
                               c.doc_word_sets.size(),     c.doc_word_counts.size(), c.doc_texts.size(),
                               c.codes.size(),             c.doc_ids.size()};
  if (engine.hybrid_engine) {
    const zir::HybridEngine& h = *engine.hybrid_engine;
    shape.insert(shape.end(), {h.doc_ids.size(), h.passage_counts.size(), h.passage_offsets.size(),
                               h.doc_word_sets.size(), h.doc_word_counts.size(), h.doc_texts.size(), h.codes.size(),
                               static_cast<size_t>(h.num_documents)});
  }
  return shape;
}

// The per-document lists of one engine agree (the first six entries of its part of the shape).
bool lists_agree(const std::vector<size_t>& shape, size_t from) {
  for (size_t i = from + 1; i < from + 6; ++i)
    if (shape[i] != shape[from]) return false;
  return true;
}

template <class F>
void allowing_internal_faults(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // Reported to Python as the internal fault: an allowed outcome for impossible inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zir::fuzz::InputReader in(data, size);
  const uint64_t dim = 1 + in.count(15);
  zir::ZirEngine engine = zir::ZirEngine::create(std::nullopt, std::string("obx_dropin"));
  zir::set_crystalline_corpus_mean(engine, read_vector(in, 16));
  zir::set_crystalline_16view(engine, (in.byte() & 1) != 0, in.number());
  if (!zir::create_hybrid_engine(engine, dim, read_vector(in, 16)).ok()) __builtin_trap();  // dim is small
  zir::set_hybrid_16view(engine, (in.byte() & 1) != 0, in.number());
  for (int round = 0; round < 2 && !in.empty(); ++round) {
    // Free lengths, or consistent for the crystalline index (dim = its mean's length) or for the
    // hybrid engine.
    const uint8_t mode = in.byte() % 3;
    std::optional<uint64_t> row_len;
    if (mode == 1) row_len = engine.crystalline.dim;
    if (mode == 2) row_len = dim;
    Batch b = read_batch(in, row_len);
    std::vector<size_t> before = quantized_shape(engine);
    const zir::Status crystalline =
        zir::add_crystalline_docs(engine, b.ids, b.embeddings_flat, b.passage_counts, b.gammas, b.doc_words);
    std::vector<size_t> after = quantized_shape(engine);
    if (!crystalline.ok() && after != before) __builtin_trap();  // a refused batch changed the index
    if (!lists_agree(after, 0)) __builtin_trap();
    before = after;
    const zir::Status hybrid =
        zir::add_hybrid_docs(engine, b.ids, b.embeddings_flat, b.passage_counts, b.gammas, b.doc_words);
    after = quantized_shape(engine);
    if (!hybrid.ok() && after != before) __builtin_trap();
    if (!lists_agree(after, 8) || after[8] != after[15]) __builtin_trap();
  }
  const std::string query = in.text(20);
  const std::vector<float> q = read_vector(in, 20);
  const uint64_t top_k = in.count(8);
  for (const char* route : {"", "PureLexical", "PureSemantic", "FullHybrid"}) {
    zir::set_crystalline_force_route(engine, route);
    zir::set_hybrid_force_route(engine, route);
    allowing_internal_faults([&] { (void)zir::search_crystalline_quantized(engine, q, query, top_k); });
    allowing_internal_faults([&] { (void)zir::search_hybrid(engine, query, q, top_k); });
  }
  (void)zir::get_crystalline_quantized_stats(engine);
  (void)zir::get_hybrid_stats(engine);
  return 0;
}
