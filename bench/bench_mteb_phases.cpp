// Where the time of the benchmark indexing goes: the steps of ZirEngine's build_mteb_index run one
// by one on a corpus file (one paragraph per line), each timed, for one back end. The hybrid
// back end's load is split further into its sub-steps (new engine and IDF table, hyperdimensional
// state, attribute documents, document batch with codes and OBX entities).
//
//   bench_mteb_phases MODEL_DIR CORPUS_FILE [crystalline|obx_dropin]
//
// Prints CSV lines: phase,backend,docs,passages,ms,share_of_total. bench/bench_mteb.py runs it.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/hybrid.h"
#include "engine/mteb.h"
#include "engine/mteb_corpus.h"
#include "engine/zir_engine.h"

namespace {

double now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

struct Phases {
  std::vector<std::pair<std::string, double>> rows;
  template <class F>
  void time(const char* name, F&& f) {
    const double t0 = now_ms();
    f();
    rows.emplace_back(name, now_ms() - t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL_DIR CORPUS_FILE [crystalline|obx_dropin]\n", argv[0]);
    return 2;
  }
  const std::string backend = argc > 3 ? argv[3] : "crystalline";
  std::vector<std::string> texts;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) texts.push_back(line);
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < texts.size(); ++i) ids.push_back("doc" + std::to_string(i));

  zir::ZirEngine engine = zir::ZirEngine::create(std::string(argv[1]), backend);
  if (!engine.model) return 1;

  // The steps of prepare_mteb_corpus, one by one.
  Phases p;
  zir::MtebCorpusBatch batch;
  p.time("words", [&] {
    for (const std::string& t : texts) batch.doc_words.push_back(zir::mteb_doc_words(t));
  });
  p.time("idf_table", [&] { batch.idf = zir::mteb_idf_table(batch.doc_words); });
  p.time("passages", [&] {
    for (const std::string& t : texts) {
      std::vector<std::string> ps = zir::mteb_passages(t);
      batch.passage_counts.push_back(ps.size());
      for (std::string& s : ps) batch.passages.push_back(std::move(s));
    }
  });
  p.time("attributes_gammas", [&] {
    for (const auto& words : batch.doc_words) {
      batch.attributes.push_back(zir::mteb_attributes(words));
      batch.gammas.push_back(zir::mteb_gamma(words, batch.idf));
    }
  });
  const size_t passages = batch.passages.size();
  zir::MtebEmbeddings emb;
  p.time("encoder", [&] {
    auto r = zir::encode_mteb_passages(*engine.model, batch.passages);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
    emb = std::move(r).value();
  });
  if (engine.backend == zir::kBackendObxDropin) {
    p.time("hybrid_new_and_idf", [&] {
      engine.hybrid_engine = zir::HybridEngine::create(zir::kHiddenSize, std::move(emb.mean));
      engine.hybrid_engine->load_idf(std::move(batch.idf.words), std::move(batch.idf.scores));
      zir::set_hybrid_16view(engine, true, std::nullopt);
    });
    zir::HybridEngine& h = *engine.hybrid_engine;
    p.time("hdc_state", [&] { h.init_hdc(); });
    p.time("attribute_documents", [&] {
      for (size_t d = 0; d < ids.size(); ++d) h.add_hdc_document(ids[d], batch.attributes[d]);
    });
    p.time("add_docs_codes_entities", [&] {
      h.add_docs(ids, std::move(emb.flat), std::move(batch.passage_counts), std::move(batch.gammas),
                 std::move(batch.doc_words));
    });
  } else {
    p.time("add_docs_codes", [&] {
      const auto load = zir::MtebCorpusLoad::KeepDocuments;
      if (!zir::load_mteb_backend(engine, ids, std::move(batch), std::move(emb), load).ok()) std::exit(1);
    });
  }

  double total = 0.0;
  for (const auto& [name, ms] : p.rows) total += ms;
  std::printf("phase,backend,docs,passages,ms,share_of_total\n");
  for (const auto& [name, ms] : p.rows) {
    std::printf("%s,%s,%zu,%zu,%.1f,%.3f\n", name.c_str(), engine.backend.c_str(), ids.size(), passages, ms,
                ms / total);
  }
  std::printf("total,%s,%zu,%zu,%.1f,1.000\n", engine.backend.c_str(), ids.size(), passages, total);
  return 0;
}
