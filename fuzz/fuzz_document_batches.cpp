// libFuzzer target for the Document batch inputs of add_crystalline_docs and add_hybrid_docs:
// ids, flat embeddings, passage counts, gammas and document words of any lengths (consistent or
// not) and values (NaN, infinities), on engines of small dimensions, followed by the searches
// over what was added. A batch may be refused as an internal fault (a C++ exception, which the
// call frame turns into the Python exception); anything else that goes wrong is a crash here.
#include <cstddef>
#include <cstdint>
#include <exception>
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

Batch read_batch(zir::fuzz::InputReader& in) {
  Batch b;
  const size_t docs = in.count(6);
  for (size_t i = 0; i < docs; ++i) b.ids.push_back(in.text(6));
  for (size_t i = 0, n = in.count(6); i < n; ++i) b.passage_counts.push_back(in.byte() % 5);
  for (size_t i = 0, n = in.count(64); i < n; ++i) b.embeddings_flat.push_back(in.number());
  for (size_t i = 0, n = in.count(6); i < n; ++i) b.gammas.push_back(in.number());
  for (size_t i = 0, n = in.count(6); i < n; ++i) {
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
  zir::create_hybrid_engine(engine, dim, read_vector(in, 16));
  zir::set_hybrid_16view(engine, (in.byte() & 1) != 0, in.number());
  for (int round = 0; round < 2 && !in.empty(); ++round) {
    Batch b = read_batch(in);
    allowing_internal_faults([&] {
      zir::add_crystalline_docs(engine, b.ids, b.embeddings_flat, b.passage_counts, b.gammas, b.doc_words);
    });
    allowing_internal_faults([&] {
      zir::add_hybrid_docs(engine, b.ids, b.embeddings_flat, b.passage_counts, b.gammas, b.doc_words);
    });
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
