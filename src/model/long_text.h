// Operations around the forward pass: the word-based token estimate, long texts embedded as
// super-chunks of averaged character windows, and Matryoshka truncation of embeddings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/delta_net_model.h"

namespace zir {

inline constexpr size_t kWindowChars = 512;      // longest window, in characters
inline constexpr size_t kWindowStride = 256;     // a window starts every 256 characters
inline constexpr size_t kMinWindowBytes = 49;    // kept when its trimmed UTF-8 is longer than this
inline constexpr uint64_t kShortPathTokens = 512;  // encode: estimates up to this take one pass

// Words (maximal runs of non-White_Space code points) times 1.3, truncated toward zero.
uint64_t estimate_tokens(std::string_view text);
// estimate_tokens for a whole book: the words are counted in stretches, with a question to the
// interruption check between them; nothing when it said stop.
std::optional<uint64_t> estimate_tokens_interruptible(std::string_view text);

// The windows of one super-chunk, as the forward pass receives them (none when the
// interruption check said stop).
std::vector<std::string> super_chunk_windows(std::string_view chunk);

// One row per super-chunk of chunk_chars characters (ceil(N / chunk_chars) rows): the mean of
// the rows of its windows, re-normalised when normalize is set. chunk_chars must be > 0. The
// error is the forward pass's text, unchanged.
Result<std::vector<std::vector<float>>> encode_long_text(const DeltaNetModel& model, std::string_view text,
                                                         uint64_t chunk_chars, bool normalize, uint64_t batch_size);

// The message of an unsupported target dimension (a value error).
std::string invalid_dimension_message(uint64_t target_dim);

// 64, 128, 256: each row cut to its first target_dim values and divided by their L2 norm when
// that exceeds 1e-8. 384: rows returned unchanged, whatever their length. Any other dimension:
// a value error "Invalid dimension: {}. Valid: 64, 128, 256, 384". A row shorter than
// target_dim is a value error too (it cannot be cut to that size).
Result<std::vector<std::vector<float>>> matryoshka_truncate(std::vector<std::vector<float>> rows, uint64_t target_dim);

}  // namespace zir
