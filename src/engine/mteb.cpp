// The benchmark methods: corpus indexing into either back end, the batched query search with
// the needle boosts, and the evaluation entry points.
#include "engine/mteb.h"

#include <utility>

#include "common/interrupt.h"
#include "common/log.h"
#include "engine/mteb_boost.h"
#include "engine/hybrid.h"
#include "engine/mteb_corpus.h"
#include "engine/recall.h"
#include "model/forward.h"
#include "model/weights.h"
#include "text/unicode.h"

namespace zir {

namespace {

Status check_pairs(const std::vector<std::string>& ids, const std::vector<std::string>& texts) {
  if (ids.size() == texts.size()) return {};
  return Error::value("corpus ids and texts must have the same length: " + std::to_string(ids.size()) + " ids, " +
                      std::to_string(texts.size()) + " texts");
}

// Documents whose attribute vectors are built between two questions to the interruption check.
constexpr uint32_t kAttributeDocsPerInterruptPoll = 64;

// What an indexing call computes before it touches the engine: the corpus batch and the
// embeddings of its passages.
struct MtebBuild {
  MtebCorpusBatch batch;
  MtebEmbeddings embeddings;
};

// Every step that can fail or be interrupted: the pairing of ids and texts, the corpus batch,
// the model check and the encoding. The engine is only read.
Result<MtebBuild> prepare_mteb_build(const ZirEngine& engine, const std::vector<std::string>& ids,
                                     const std::vector<std::string>& texts) {
  if (Status st = check_pairs(ids, texts); !st.ok()) return st.take_error();
  std::optional<MtebCorpusBatch> batch = prepare_mteb_corpus(texts);
  if (!batch) return interrupted_error();
  if (!engine.model) return Error::runtime(std::string(kMtebIndexNoModel));
  auto embeddings = encode_mteb_passages(*engine.model, batch->passages);
  if (!embeddings.ok()) return embeddings.take_error();
  log_line(mteb_summary_line(batch->passages.size(), ids.size()));
  return MtebBuild{std::move(*batch), std::move(embeddings).value()};
}

void load_crystalline(CrystallineIndex& ix, const std::vector<std::string>& ids, MtebCorpusBatch& batch,
                      MtebEmbeddings& emb) {
  // The batch goes in whole, uninterrupted: next to the encoding before it this step is short.
  UninterruptedSection whole;
  // The mean sets dim 384 and 48-byte views; 16 views make the stride 768 bytes.
  ix.set_corpus_mean(std::move(emb.mean));
  ix.load_idf(std::move(batch.idf.words), std::move(batch.idf.scores));
  ix.set_view16(/*enabled=*/true, std::nullopt);
  ix.add_docs(ids, emb.flat, batch.passage_counts, batch.gammas, batch.doc_words);
}

// The new hybrid engine of the corpus, built apart from the engine's own so that an
// interruption (attribute vectors and entities take long on a large corpus) leaves that one as
// it was. Nothing when interrupted.
std::optional<HybridEngine> build_hybrid(const std::vector<std::string>& ids, MtebCorpusBatch& batch,
                                         MtebEmbeddings& emb) {
  HybridEngine h = HybridEngine::create(kHiddenSize, std::move(emb.mean));
  if (!h.load_idf(std::move(batch.idf.words), std::move(batch.idf.scores))) return std::nullopt;
  h.set_view16(/*enabled=*/true, std::nullopt);
  h.init_hdc();
  InterruptPoll poll(kAttributeDocsPerInterruptPoll);
  for (size_t d = 0; d < ids.size(); ++d) {
    if (poll.should_stop()) return std::nullopt;
    h.add_hdc_document(ids[d], batch.attributes[d]);
  }
  h.add_docs(ids, std::move(emb.flat), std::move(batch.passage_counts), std::move(batch.gammas),
             std::move(batch.doc_words));
  if (interruption_requested()) return std::nullopt;
  return h;
}

// The search of one query on the engine's back end.
std::vector<SearchHit> backend_search(ZirEngine& engine, const std::string& text, const std::vector<float>& embedding,
                                      uint64_t top_k) {
  if (engine.backend == kBackendObxDropin) {
    if (!engine.hybrid_engine) return {};
    return engine.hybrid_engine->search(text, embedding, top_k);
  }
  return engine.crystalline.search_quantized(embedding, text, top_k);
}

// Normalised query embeddings in text order. The batches of 32 are independent, so one call of
// the packed path over all texts gives the rows that calls of 32 texts each would give.
Result<std::vector<std::vector<float>>> encode_queries(const DeltaNetModel& model, const std::vector<std::string>& texts) {
  auto rows = model.embed_texts(texts, /*normalize=*/true, kMtebEncodeBatch);
  if (!rows.ok()) return Error::runtime(rows.error().message);
  return rows;
}

EvalCorpus eval_corpus_of(const CrystallineIndex& ix) { return {ix.quantized_doc_ids, ix.doc_texts, ix.doc_word_sets}; }
EvalCorpus eval_corpus_of(const HybridEngine& h) { return {h.doc_ids, h.doc_texts, h.doc_word_sets}; }

const std::vector<float>& embedding_or_empty(const std::vector<std::vector<float>>& embeddings, size_t i) {
  static const std::vector<float> kEmpty;
  return i < embeddings.size() ? embeddings[i] : kEmpty;
}

}  // namespace

Result<MtebEmbeddings> encode_mteb_passages(const DeltaNetModel& model, const std::vector<std::string>& passages) {
  auto rows = model.embed_texts(passages, /*normalize=*/true, kMtebEncodeBatch);
  if (!rows.ok()) return Error::runtime(format_message(kMtebEncodeError, {rows.error().message}));
  MtebEmbeddings out;
  out.mean = corpus_mean(*rows, kHiddenSize);
  out.flat.reserve(rows->size() * kHiddenSize);
  for (auto& r : *rows) {
    out.flat.insert(out.flat.end(), r.begin(), r.end());
    std::vector<float>().swap(r);  // release each row once copied
  }
  return out;
}

Status load_mteb_backend(ZirEngine& engine, const std::vector<std::string>& ids, MtebCorpusBatch batch,
                         MtebEmbeddings embeddings, MtebCorpusLoad load) {
  const bool replace = load == MtebCorpusLoad::ReplaceDocuments;
  if (engine.backend == kBackendObxDropin) {
    std::optional<HybridEngine> built = build_hybrid(ids, batch, embeddings);
    if (!built) return interrupted_error();
    if (replace) engine.reset_indexes();
    engine.hybrid_engine = std::move(*built);
    return {};
  }
  if (!replace) {
    load_crystalline(engine.crystalline, ids, batch, embeddings);
    return {};
  }
  // The new corpus goes into an index of its own, as the hybrid engine's does, so that a
  // failure while it is loaded leaves the engine's corpus as it was; the reset after it fails
  // with nothing changed or succeeds, and the move neither allocates nor throws.
  CrystallineIndex loaded = engine.crystalline.emptied();
  load_crystalline(loaded, ids, batch, embeddings);
  engine.reset_indexes();
  engine.crystalline = std::move(loaded);
  return {};
}

Status build_mteb_index(ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<std::string>& texts) {
  auto build = prepare_mteb_build(engine, ids, texts);
  if (!build.ok()) return build.take_error();
  return load_mteb_backend(engine, ids, std::move(build->batch), std::move(build->embeddings),
                           MtebCorpusLoad::KeepDocuments);
}

Status index_mteb(ZirEngine& engine, const std::vector<std::string>& ids, const std::vector<std::string>& texts) {
  // Everything that can fail comes before the reset: a failed call keeps the engine's corpus.
  auto build = prepare_mteb_build(engine, ids, texts);
  if (!build.ok()) return build.take_error();
  return load_mteb_backend(engine, ids, std::move(build->batch), std::move(build->embeddings),
                           MtebCorpusLoad::ReplaceDocuments);
}

Result<MtebResults> search_mteb(ZirEngine& engine, const std::vector<std::string>& qids,
                                const std::vector<std::string>& texts, const std::optional<std::string>& task_name,
                                uint64_t top_k) {
  const std::string task = task_name ? text::to_lower(*task_name) : std::string();
  if (!engine.model) return Error::runtime(std::string(kMtebSearchNoModel));
  auto embeddings = encode_queries(*engine.model, texts);
  if (!embeddings.ok()) return embeddings.take_error();

  const bool needle = is_needle_task(task);
  const bool crystalline = engine.backend != kBackendObxDropin;
  std::optional<NeedleCorpus> needle_corpus;  // the documents' lower-cased texts, made on first use
  MtebResults results;
  const size_t n = std::min(qids.size(), texts.size());
  for (size_t i = 0; i < n; ++i) {
    if (interruption_requested()) return interrupted_error();
    StringMap<float> scores;
    for (const SearchHit& h : backend_search(engine, texts[i], (*embeddings)[i], top_k)) {
      scores.insert_or_assign(h.doc_id, h.score);
    }
    if (needle && crystalline) {
      const std::vector<std::string> keywords = needle_keywords(text::to_lower(texts[i]));
      if (!keywords.empty()) {
        if (!needle_corpus) needle_corpus.emplace(engine.crystalline);
        apply_needle_keyword_boost(*needle_corpus, keywords, scores);
      }
    }
    if (needle) scores = boost_scores_by_query_id(qids[i], scores, top_k);
    results.insert_or_assign(qids[i], std::move(scores));
  }
  return results;
}

EvalCounts evaluate_crystalline_queries(const CrystallineIndex& index, const std::vector<std::vector<float>>& embeddings,
                                        const std::vector<std::string>& query_texts,
                                        const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k) {
  return evaluate_queries(eval_corpus_of(index), query_texts, expected_ids, [&](size_t i) {
    return index.search_quantized(embedding_or_empty(embeddings, i), query_texts[i], top_k);
  });
}

EvalCounts evaluate_hybrid_queries(HybridEngine& hybrid, const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<std::string>& query_texts,
                                   const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k) {
  return evaluate_queries(eval_corpus_of(hybrid), query_texts, expected_ids, [&](size_t i) {
    return hybrid.search_base(query_texts[i], embedding_or_empty(embeddings, i), top_k);
  });
}

Result<EvalCounts> evaluate_retrieval(ZirEngine& engine, const std::vector<std::string>& query_texts,
                                      const std::vector<std::vector<std::string>>& expected_ids, uint64_t top_k) {
  if (!engine.model) return Error::runtime(std::string(kMtebSearchNoModel));
  auto embeddings = encode_queries(*engine.model, query_texts);
  if (!embeddings.ok()) return embeddings.take_error();
  if (engine.backend == kBackendObxDropin) {
    if (!engine.hybrid_engine) return EvalCounts{};
    return evaluate_hybrid_queries(*engine.hybrid_engine, *embeddings, query_texts, expected_ids, top_k);
  }
  if (!engine.crystalline.quantized) return EvalCounts{};
  return evaluate_crystalline_queries(engine.crystalline, *embeddings, query_texts, expected_ids, top_k);
}

Result<std::optional<EvalCounts>> evaluate_batch_hybrid(ZirEngine& engine,
                                                        const std::vector<std::vector<float>>& embeddings,
                                                        const std::vector<std::string>& query_texts,
                                                        const std::vector<std::vector<std::string>>& expected_ids,
                                                        uint64_t top_k) {
  if (!engine.hybrid_engine) return std::optional<EvalCounts>();
  // The hybrid search needs a full query embedding: a query without one is refused up front
  // rather than searched with a made-up vector.
  if (embeddings.size() < query_texts.size()) {
    return Error::value("query_embeddings has " + std::to_string(embeddings.size()) + " rows for " +
                        std::to_string(query_texts.size()) + " query texts");
  }
  return std::optional<EvalCounts>(
      evaluate_hybrid_queries(*engine.hybrid_engine, embeddings, query_texts, expected_ids, top_k));
}

std::optional<EvalCounts> evaluate_batch_crystalline(const ZirEngine& engine,
                                                     const std::vector<std::vector<float>>& embeddings,
                                                     const std::vector<std::string>& query_texts,
                                                     const std::vector<std::vector<std::string>>& expected_ids,
                                                     uint64_t top_k) {
  if (!engine.crystalline.quantized) return std::nullopt;
  return evaluate_crystalline_queries(engine.crystalline, embeddings, query_texts, expected_ids, top_k);
}

}  // namespace zir
