// Document indexing methods: index, stream_index and index_passages.
#include "engine/indexing.h"

#include <algorithm>

#include "common/interrupt.h"
#include "common/undo_guard.h"
#include "crystalline/quantized_batch.h"
#include "text/unicode.h"

namespace zir {

namespace {

bool obx_backend(const ZirEngine& engine) { return engine.backend == kBackendObxDropin; }

}  // namespace

void index_document(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                    const std::optional<Float32MatrixView>& embedding) {
  if (obx_backend(engine)) return;
  // The embedding is computed before the document is indexed, so that an interrupted call
  // stores nothing; an encoder failure still leaves the document indexed without a new
  // embedding, silently.
  std::optional<std::vector<float>> computed;
  if (!embedding && engine.model) {
    auto rows = engine.model->embed_texts(std::span(&text, 1), /*normalize=*/true, kIndexEmbedBatchSize);
    if (interruption_requested()) return;
    if (rows.ok() && !rows->empty()) computed = std::move(rows->front());
  }
  std::optional<CrystallineIndex::PreparedDocument> prepared = engine.crystalline.prepare_document(text);
  if (!prepared) return;
  // Everything the call stores is made or given room before the document is committed, and the
  // embedding taken back when the commit throws: the call stores all of it or nothing.
  if (embedding) computed = embedding->to_row_major();
  std::string call_id = doc_id;
  reserve_more(engine.doc_ids, 1);
  std::optional<StagedMapValue<StringMap<std::vector<float>>>> stored_embedding;
  if (computed) stored_embedding.emplace(engine.crystalline.embeddings, doc_id, std::move(*computed));
  UndoUnlessDismissed take_back([&] {
    if (stored_embedding) stored_embedding->take_back();
  });
  if (!engine.crystalline.commit_document(doc_id, std::move(*prepared))) return;  // stopped: taken back
  take_back.dismiss();
  engine.doc_ids.push_back(std::move(call_id));
}

Result<StringMap<uint64_t>> stream_index(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                                         uint64_t chunk_size) {
  if (chunk_size == 0) return Error::value("chunk_size must be a positive number of bytes, got 0");
  // The answer is made before the document is stored: nothing after that may throw.
  StringMap<uint64_t> out;
  out.emplace("doc_id", 1);
  uint64_t& chunks = out.emplace("chunks", 0).first->second;
  uint64_t& tokens = out.emplace("tokens", 0).first->second;
  const std::optional<StreamIndexCounts> counts = engine.crystalline.stream_document(doc_id, text, chunk_size);
  if (!counts) return interrupted_error();
  chunks = counts->chunks;
  tokens = counts->tokens;
  return out;
}

std::optional<std::string> remove_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TextInterruptPoll poll;
  // Appends text[a, b) in stretches, with the questions to the check between them.
  auto keep = [&](size_t a, size_t b) {
    for (; a < b; a += kTextBytesPerInterruptPoll) {
      if (poll.should_stop_at(a)) return false;
      out.append(text.substr(a, std::min(kTextBytesPerInterruptPoll, b - a)));
    }
    return true;
  };
  size_t from = 0;
  size_t i = text.find('<');
  while (i != std::string_view::npos) {
    if (poll.should_stop_at(i)) return std::nullopt;
    const size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) break;  // no later '<' can close either
    if (close == i + 1) {  // "<>" is no match; the next '<' may start one
      i = text.find('<', i + 1);
      continue;
    }
    if (!keep(from, i)) return std::nullopt;
    out.push_back(' ');
    from = close + 1;
    i = text.find('<', from);
  }
  if (!keep(from, text.size())) return std::nullopt;
  return out;
}

std::string cap_text_length(std::string_view text, uint64_t max_chars) {
  const uint64_t len = text.size();
  if (len <= max_chars) return std::string(text);
  const uint64_t q = max_chars / 4;
  const uint64_t e = max_chars / 8;
  const uint64_t m = len / 4 * 3 + (len % 4) * 3 / 4;  // floor(3 * len / 4) without overflow
  const uint64_t quarter = len / 4;
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, q},
      {quarter, std::min(quarter + q, len)},
      {m > e ? m - e : 0, std::min(m + e, len)},
      {len > q ? len - q : 0, len},
  };
  std::string out;
  out.reserve(max_chars + 3);
  for (size_t r = 0; r < 4; ++r) {
    if (r > 0) out.push_back(' ');
    const size_t a = text::floor_char_boundary(text, ranges[r].first);
    const size_t b = std::max(a, text::floor_char_boundary(text, ranges[r].second));
    out.append(text.substr(a, b - a));
  }
  return out;
}

std::optional<std::vector<std::string>> passage_windows(std::string_view text, uint64_t chunk_size, uint64_t stride,
                                                        uint64_t max_chars) {
  std::vector<std::string> passages;
  const uint64_t len = text.size();
  if (chunk_size == 0 || stride == 0) {
    const uint64_t limit = std::min(max_chars, kSinglePassageMaxChars);
    size_t i = 0;
    for (uint64_t n = 0; n < limit && i < text.size(); ++n) text::next_code_point(text, i);
    passages.push_back(text::lossy_utf8(text.substr(0, i)));
    return passages;
  }
  TextInterruptPoll poll;
  for (uint64_t s = 0; s < len;) {
    if (poll.should_stop_at(s)) return std::nullopt;
    const uint64_t end = chunk_size >= len - s ? len : s + chunk_size;
    std::string window = text::lossy_utf8(text.substr(s, end - s));
    const std::string_view trimmed = text::trim_white_space(window);
    if (trimmed.size() > kMinPassageBytes) passages.emplace_back(trimmed);
    if (stride >= len - s) break;
    s += stride;
  }
  if (passages.empty()) passages.push_back(text::lossy_utf8(text.substr(0, std::min(len, chunk_size))));
  return passages;
}

Result<StringMap<uint64_t>> index_passages(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                                           const PassageOptions& options) {
  StringMap<uint64_t> out;
  if (obx_backend(engine)) {
    out.emplace("passages", 0);
    return out;
  }
  if (!engine.model) return Error::runtime("Model not loaded - cannot compute passage embeddings");

  // The passages are embedded before the document is indexed, so that an interrupted call
  // stores nothing; an encoder failure still leaves the document indexed.
  const std::optional<std::string> untagged = remove_tags(text);
  if (!untagged) return interrupted_error();
  const std::string capped = cap_text_length(*untagged, options.max_chars);
  std::optional<std::vector<std::string>> windows =
      passage_windows(capped, options.chunk_size, options.stride, options.max_chars);
  if (!windows) return interrupted_error();
  const std::vector<std::string>& passages = *windows;
  auto rows = engine.model->embed_texts(passages, options.normalize, options.batch_size);
  if (interruption_requested()) return interrupted_error();
  std::optional<CrystallineIndex::PreparedDocument> prepared = engine.crystalline.prepare_document(text);
  if (!prepared) return interrupted_error();
  // The answer (or the encoder's error) and the passage embeddings are made before the document
  // is committed, and the embeddings taken back when the commit throws: the call stores all of
  // its work or nothing.
  std::optional<Error> encode_error;
  if (!rows.ok()) encode_error = Error::runtime("Passage encode error: " + rows.error().message);
  out.emplace("passages", passages.size());
  std::string call_id = doc_id;
  reserve_more(engine.doc_ids, 1);
  const bool no_rows = rows.ok() && rows->empty();
  std::optional<StagedMapValue<StringMap<std::vector<std::vector<float>>>>> stored_passages;
  if (rows.ok() && !rows->empty())
    stored_passages.emplace(engine.crystalline.passage_embeddings, doc_id, std::move(*rows));
  UndoUnlessDismissed take_back([&] {
    if (stored_passages) stored_passages->take_back();
  });
  if (!engine.crystalline.commit_document(doc_id, std::move(*prepared))) return interrupted_error();
  take_back.dismiss();
  engine.doc_ids.push_back(std::move(call_id));
  if (encode_error) return std::move(*encode_error);
  if (no_rows) {  // no passage rows: the document keeps no passage embeddings
    auto it = engine.crystalline.passage_embeddings.find(doc_id);
    if (it != engine.crystalline.passage_embeddings.end()) engine.crystalline.passage_embeddings.erase(it);
  }
  return out;
}

}  // namespace zir
