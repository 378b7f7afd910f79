// Token estimate, super-chunked long texts and Matryoshka truncation.
#include "model/long_text.h"

#include <cmath>
#include <limits>

#include "common/interrupt.h"
#include "text/unicode.h"

namespace zir {

namespace {

uint64_t token_estimate(uint64_t words) {
  const double estimate = static_cast<double>(words) * 1.3;
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(estimate);
}

// Byte offset of every code point of s, plus s.size() at the end; nothing when the interruption
// check said stop.
std::optional<std::vector<size_t>> char_offsets(std::string_view s) {
  // One slot per byte plus the end marker is the most that a string of single-byte characters
  // needs.
  std::vector<size_t> offs;
  offs.reserve(s.size() + 1);
  TextInterruptPoll poll;
  size_t i = 0;
  while (i < s.size()) {
    // The poll is asked with the current byte offset before each code point. On a stop, no partial
    // offset list is returned.
    if (poll.should_stop_at(i)) return std::nullopt;
    offs.push_back(i);
    text::next_code_point(s, i);
  }
  // The end marker lets a character range [a, b) be read as bytes offs[a] to offs[b], even when b
  // is the character count.
  offs.push_back(s.size());
  return offs;
}

}  // namespace

uint64_t estimate_tokens(std::string_view text) {
  uint64_t words = 0;
  text::for_each_white_space_piece(text, [&](std::string_view) { ++words; });
  return token_estimate(words);
}

std::optional<uint64_t> estimate_tokens_interruptible(std::string_view text) {
  // Stretches are cut at character boundaries; a word across a cut is counted in both stretches
  // and taken off once.
  uint64_t words = 0;
  bool in_word = false;  // the last stretch ended inside a word
  for (size_t from = 0; from < text.size();) {
    // The first stretch is counted without asking, so a nonempty text always does some work before
    // it can be stopped.
    if (from > 0 && interruption_requested()) return std::nullopt;
    const size_t to = text::ceil_char_boundary(text, from + kTextBytesPerInterruptPoll);
    const std::string_view stretch = text.substr(from, to - from);
    text::for_each_white_space_piece(stretch, [&](std::string_view) { ++words; });
    // Suppose one stretch ends in "hel" and the next begins "lo world". The pieces count 1, then
    // 2, and because the second stretch starts without white space the split word is taken off
    // once, giving 2.
    if (in_word && text::white_space_len_at(stretch, 0) == 0) --words;
    // This is true when trimming at the end removed nothing, that is, when the stretch's last
    // character is not white space.
    in_word = text::trim_end_white_space(stretch).size() == stretch.size();
    from = to;
  }
  return token_estimate(words);
}

std::vector<std::string> super_chunk_windows(std::string_view chunk) {
  const std::optional<std::vector<size_t>> found = char_offsets(chunk);
  if (!found) return {};
  const std::vector<size_t>& offs = *found;
  // n is the character count, and offs has n + 1 entries.
  const size_t n = offs.size() - 1;
  std::vector<std::string> windows;
  // A window starts every kWindowStride characters and spans up to kWindowChars, so neighbouring
  // windows overlap. For 700 characters the starts are 0, 256 and 512, and the ends are 512, 700
  // and 700.
  for (size_t w = 0; w < n; w += kWindowStride) {
    const size_t end = std::min(n, w + kWindowChars);
    std::string_view win = chunk.substr(offs[w], offs[end] - offs[w]);
    if (text::trim_white_space(win).size() > kMinWindowBytes) windows.emplace_back(win);
  }
  // When every window was dropped as too short, the whole chunk becomes the single window.
  if (windows.empty()) windows.emplace_back(chunk);
  return windows;
}

Result<std::vector<std::vector<float>>> encode_long_text(const DeltaNetModel& model, std::string_view text,
                                                         uint64_t chunk_chars, bool normalize, uint64_t batch_size) {
  std::vector<std::vector<float>> result;
  // A zero length would keep the loop below from ever advancing.
  if (chunk_chars == 0) return Error::runtime("super-chunk length must be greater than 0");
  const std::optional<std::vector<size_t>> found = char_offsets(text);
  if (!found) return interrupted_error();
  const std::vector<size_t>& offs = *found;
  const size_t n = offs.size() - 1;
  // The step is capped at n so that start plus the step fits in size_t even for a huge
  // chunk_chars. With n = 1000 and chunk_chars = 400 the chunks are [0, 400), [400, 800) and [800,
  // 1000), and the break at end == n stops after the third.
  for (size_t start = 0; start < n; start += static_cast<size_t>(std::min<uint64_t>(chunk_chars, n))) {
    const size_t end = static_cast<size_t>(std::min<uint64_t>(n, start + chunk_chars));
    if (interruption_requested()) return interrupted_error();
    std::string_view chunk = text.substr(offs[start], offs[end] - offs[start]);
    const std::vector<std::string> windows = super_chunk_windows(chunk);
    // This check is needed because super_chunk_windows answers an interruption with an empty list
    // rather than an error.
    if (interruption_requested()) return interrupted_error();
    Result<std::vector<std::vector<float>>> rows = model.embed_texts(windows, normalize, batch_size);
    if (!rows.ok()) return rows.take_error();
    // The window rows are summed per column and divided by their count, so each window weighs the
    // same whatever its length.
    std::vector<float> mean(kHiddenSize, 0.0f);
    for (const std::vector<float>& r : *rows)
      for (size_t c = 0; c < kHiddenSize; ++c) mean[c] += r[c];
    const float count = static_cast<float>(rows->size());
    for (float& v : mean) v /= count;
    // The mean is rescaled to unit length, but an all-zero mean is left as it is.
    if (normalize) {
      float q = 0.0f;
      for (float v : mean) q += v * v;
      if (q > 0.0f) {
        const float norm = std::sqrt(q);
        for (float& v : mean) v /= norm;
      }
    }
    result.push_back(std::move(mean));
    if (end == n) break;
  }
  return result;
}

std::string invalid_dimension_message(uint64_t target_dim) {
  return "Invalid dimension: " + std::to_string(target_dim) + ". Valid: 64, 128, 256, 384";
}

Result<std::vector<std::vector<float>>> matryoshka_truncate(std::vector<std::vector<float>> rows, uint64_t target_dim) {
  // The target 384 returns before any check, so rows of any length pass through unchanged.
  if (target_dim == 384) return rows;
  if (target_dim != 64 && target_dim != 128 && target_dim != 256)
    return Error::value(invalid_dimension_message(target_dim));
  for (std::vector<float>& row : rows) {
    if (row.size() < target_dim)
      return Error::value("Cannot truncate embeddings of " + std::to_string(row.size()) + " values to " +
                          std::to_string(target_dim));
    row.resize(static_cast<size_t>(target_dim));
    float q = 0.0f;
    for (float v : row) q += v * v;
    const float norm = std::sqrt(q);
    // A row whose kept prefix has a norm at or below 1e-8 is cut but not scaled.
    if (norm > 1e-8f)
      for (float& v : row) v /= norm;
  }
  return rows;
}

}  // namespace zir
