// encode, count_tokens and truncate_embeddings.
#include "engine/embedding.h"

#include <algorithm>
#include <cmath>

#include "common/interrupt.h"
#include "common/undo_guard.h"
#include "crystalline/quantized_batch.h"
#include "model/forward.h"
#include "model/long_text.h"

namespace zir {

namespace {

constexpr std::string_view kEncodeError = "Encode error: {}";
constexpr std::string_view kLongEncodeError = "Long encode error: {}";

Float32Matrix to_matrix(const std::vector<std::vector<float>>& rows) {
  Float32Matrix m;
  if (rows.empty()) return m;
  m.rows = rows.size();
  m.cols = rows.front().size();
  m.data.reserve(m.rows * m.cols);
  for (const auto& r : rows) m.data.insert(m.data.end(), r.begin(), r.end());
  return m;
}

// The rows of one text, embedded on its own (the sequential form of encode's step 2).
Result<std::vector<std::vector<float>>> encode_one(const DeltaNetModel& model, const std::string& text, bool normalize,
                                                   uint64_t batch_size, uint64_t chunk_chars) {
  if (estimate_tokens(text) <= kShortPathTokens) {
    const std::string_view view = text;
    auto rows = embed_each_alone(model, std::span(&view, 1), normalize);
    if (!rows.ok()) return Error::runtime(format_message(kEncodeError, {rows.error().message}));
    return rows;
  }
  auto rows = encode_long_text(model, text, chunk_chars, normalize, batch_size);
  if (!rows.ok()) return Error::runtime(format_message(kLongEncodeError, {rows.error().message}));
  return rows;
}

// The embedding stored for a text: its only row, or the mean of its super-chunk rows.
std::vector<float> stored_embedding(const std::vector<std::vector<float>>& rows, bool normalize) {
  if (rows.size() == 1) return rows.front();
  std::vector<float> mean(kHiddenSize, 0.0f);
  for (const auto& r : rows)
    for (size_t c = 0; c < kHiddenSize; ++c) mean[c] += r[c];
  for (float& v : mean) v /= static_cast<float>(rows.size());
  if (normalize) {
    float q = 0.0f;
    for (float v : mean) q += v * v;
    if (q > 0.0f)
      for (float& v : mean) v /= std::sqrt(q);
  }
  return mean;
}

}  // namespace

Result<Float32Matrix> encode(ZirEngine& engine, const std::vector<std::string>& texts, bool normalize,
                             uint64_t batch_size, const std::optional<std::vector<std::string>>& doc_ids,
                             std::optional<bool> store_for_recall) {
  if (!engine.model) return Error::runtime(std::string(kModelNotLoadedMessage));
  const DeltaNetModel& model = *engine.model;
  const uint64_t chunk_chars = engine.token_limit > UINT64_MAX / 4 ? UINT64_MAX : 4 * engine.token_limit;

  // Short texts are each embedded alone, all of them in one packed pass; long texts by
  // super-chunks, in order.
  std::vector<std::vector<std::vector<float>>> per_text(texts.size());
  std::vector<std::string_view> short_texts;
  std::vector<size_t> short_index;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::optional<uint64_t> estimate = estimate_tokens_interruptible(texts[i]);
    if (!estimate) return interrupted_error();
    if (*estimate <= kShortPathTokens) {
      short_texts.push_back(texts[i]);
      short_index.push_back(i);
    }
  }
  auto short_rows = embed_each_alone(model, short_texts, normalize);
  if (!short_rows.ok()) {
    if (interruption_requested()) return short_rows.take_error();
    // Name the first failing text in input order, as a text-by-text run would.
    for (const std::string& text : texts) {
      auto rows = encode_one(model, text, normalize, batch_size, chunk_chars);
      if (!rows.ok()) return rows.take_error();
    }
    return Error::runtime(format_message(kEncodeError, {short_rows.error().message}));
  }
  for (size_t j = 0; j < short_index.size(); ++j) per_text[short_index[j]].push_back(std::move((*short_rows)[j]));
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!per_text[i].empty()) continue;
    auto rows = encode_one(model, texts[i], normalize, batch_size, chunk_chars);
    if (!rows.ok()) return rows.take_error();
    per_text[i] = std::move(rows).value();
  }

  // The rows in text order, made before anything is stored: nothing after the store may throw.
  Float32Matrix result;
  size_t values = 0;
  for (const auto& rows : per_text)
    for (const auto& r : rows) values += r.size();
  result.data.reserve(values);
  for (const auto& rows : per_text) {
    for (const auto& r : rows) {
      if (result.rows++ == 0) result.cols = r.size();
      result.data.insert(result.data.end(), r.begin(), r.end());
    }
  }

  const bool store = store_for_recall.value_or(kDefaultStoreForRecall);
  if (store && !texts.empty() && engine.backend != kBackendObxDropin) {
    // Every text is embedded, then prepared for the index (lower-cased, tokenized, its words
    // counted), then staged; all of it may be stopped, and the texts are stored all or none.
    std::vector<CrystallineIndex::PreparedDocument> prepared;
    prepared.reserve(texts.size());
    for (const std::string& text : texts) {
      std::optional<CrystallineIndex::PreparedDocument> p = engine.crystalline.prepare_document(text);
      if (!p) return interrupted_error();
      prepared.push_back(std::move(*p));
    }
    // Every text is staged (stored in a way that can be taken back without allocating), then the
    // run is kept; a stop or a throw on the way takes back every text staged before it, so that
    // the texts are stored all or none.
    CrystallineIndex& index = engine.crystalline;
    std::vector<std::string> ids;
    std::vector<CrystallineIndex::StagedDocument> staged;
    std::vector<StagedMapValue<StringMap<std::vector<float>>>> embeddings;
    ids.reserve(texts.size());
    staged.reserve(texts.size());
    embeddings.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      ids.push_back(doc_ids && doc_ids->size() > i ? (*doc_ids)[i]
                                                   : "doc_" + std::to_string(engine.doc_ids.size() + i));
    }
    reserve_more(engine.doc_ids, texts.size());
    UndoUnlessDismissed take_back([&] {
      for (size_t i = staged.size(); i-- > 0;) {
        if (i < embeddings.size()) embeddings[i].take_back();
        index.take_back_document(staged[i]);
      }
    });
    for (size_t i = 0; i < texts.size(); ++i) {
      CrystallineIndex::PreparedDocument& p = prepared[i];
      CrystallineIndex::StagedDocument st;
      if (!index.stage_document(st, ids[i], std::move(p.text), std::move(p.tokens), &p.word_counts))
        return interrupted_error();
      staged.push_back(std::move(st));
      embeddings.emplace_back(index.embeddings, ids[i], stored_embedding(per_text[i], normalize));
    }
    // The last look: a stop during the stages takes them all back.
    if (interruption_requested()) return interrupted_error();
    index.keep_documents(staged);
    take_back.dismiss();
    for (std::string& id : ids) engine.doc_ids.push_back(std::move(id));
  }

  return result;
}

uint64_t count_tokens(std::string_view text) { return std::max<uint64_t>(estimate_tokens(text), 1); }

Result<Float32Matrix> truncate_embeddings(const Float32MatrixView& embeddings, uint64_t target_dim) {
  auto rows = matryoshka_truncate(embeddings.to_rows(), target_dim);
  if (!rows.ok()) return rows.take_error();
  return to_matrix(*rows);
}

}  // namespace zir
