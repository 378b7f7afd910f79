// Bodies of the document indexing methods: index, stream_index and index_passages, and the text
// preparation of index_passages (tag removal, length cap, passage windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/seeded_hash.h"
#include "engine/float_matrix.h"
#include "engine/zir_engine.h"

namespace zir {

// Batch size of the single-text embedding that `index` computes.
inline constexpr uint64_t kIndexEmbedBatchSize = 32;
// Characters of the single passage that a zero chunk_size or stride gives, at most.
inline constexpr uint64_t kSinglePassageMaxChars = 2000;
// A passage window is kept when its trimmed text is longer than this many bytes.
inline constexpr size_t kMinPassageBytes = 99;

// `index`: registers the call, indexes the text, and stores an embedding (the caller's, all
// elements row after row, or the model's) when there is one.
void index_document(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                    const std::optional<Float32MatrixView>& embedding);

// `stream_index`: the token side of a long text, in chunks of at most chunk_size bytes. A zero
// chunk_size is refused with a value error before anything changes.
Result<StringMap<uint64_t>> stream_index(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                                         uint64_t chunk_size);

struct PassageOptions {
  uint64_t chunk_size = 2000;
  uint64_t stride = 1000;
  uint64_t max_chars = 80000;
  bool normalize = true;
  uint64_t batch_size = 32;
};

// `index_passages`: indexes the text and stores one embedding per passage window.
Result<StringMap<uint64_t>> index_passages(ZirEngine& engine, const std::string& doc_id, const std::string& text,
                                           const PassageOptions& options);

// Every match of "<[^>]+>" replaced by one blank; nothing when the interruption check said stop
// on the way through the text.
std::optional<std::string> remove_tags(std::string_view text);
// Four ranges of a text longer than max_chars bytes, joined by blanks (the text itself when it
// is not longer); range ends inside a character move back to its start.
std::string cap_text_length(std::string_view text, uint64_t max_chars);
// The passages of a capped text (see index_passages); nothing when the interruption check said
// stop (a large max_chars makes the windows cover megabytes, twice over).
std::optional<std::vector<std::string>> passage_windows(std::string_view text, uint64_t chunk_size, uint64_t stride,
                                                        uint64_t max_chars);

}  // namespace zir
