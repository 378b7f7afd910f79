// Word-level helpers shared by both engines: the `\w+` word scanner (Unicode word characters:
// Alphabetic, marks, decimal digits, connector punctuation and the two join controls),
// query_words, keep_alphanumeric, trailing ASCII punctuation stripping and the Soundex code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zir::text {

// Whether a code point is a word character of `\w` in its Unicode sense.
bool is_word_char(char32_t c);

// Calls f(word) for every maximal run of word characters of s, left to right.
template <class F>
void for_each_word(std::string_view s, F&& f);
// for_each_word for a whole book: asks the interruption check as it goes through s and returns
// false when it said stop (f has then seen the words of a part of s).
template <class F>
bool for_each_word_interruptible(std::string_view s, F&& f);
// Byte length of the run of word characters / non-word characters starting at s[i].
size_t word_span(std::string_view s, size_t i);
size_t non_word_span(std::string_view s, size_t i);
// The `\w+` matches of s, in order, repeats kept.
std::vector<std::string> words(std::string_view s);

// ASCII punctuation as the trailing-punctuation rule sees it: codes 33-47, 58-64, 91-96, 123-126.
inline bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
// s without the ASCII punctuation at its end (removed repeatedly).
std::string_view strip_trailing_punctuation(std::string_view s);
// A word lower-cased, then stripped of trailing ASCII punctuation.
std::string normalize_word(std::string_view word);

// The words of a text split at White_Space, lower-cased, stripped of trailing ASCII punctuation,
// keeping those longer than 2 bytes; in order.
std::vector<std::string> query_words(std::string_view s);
// Calls f(std::string&&) for each word query_words would give, without building the list.
template <class F>
void for_each_query_word(std::string_view s, F&& f);

// The word without the characters that are neither alphabetic nor numeric at either end.
std::string_view trim_non_alphanumeric(std::string_view word);

// The alphabetic and numeric characters of a word, in order.
std::string keep_alphanumeric(std::string_view word);

// The Soundex code of a word: its first character (full upper-casing) kept as is, then the
// digits of later characters, limited and padded with '0' to 4 bytes ("0000" for "").
std::string soundex_code(std::string_view word);

}  // namespace zir::text

#include "common/interrupt.h"
#include "text/unicode.h"

namespace zir::text {

namespace detail {

// The word scan, with stop(position) asked before each word.
template <class F, class Stop>
bool for_each_word_until(std::string_view s, F&& f, Stop&& stop) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (stop(i)) return false;
    i += non_word_span(s, i);
    if (i >= n) break;
    size_t len = word_span(s, i);
    f(s.substr(i, len));
    i += len;
  }
  return true;
}

}  // namespace detail

template <class F>
void for_each_word(std::string_view s, F&& f) {
  detail::for_each_word_until(s, f, [](size_t) { return false; });
}

template <class F>
bool for_each_word_interruptible(std::string_view s, F&& f) {
  TextInterruptPoll poll;
  return detail::for_each_word_until(s, f, [&](size_t i) { return poll.should_stop_at(i); });
}

template <class F>
void for_each_query_word(std::string_view s, F&& f) {
  for_each_white_space_piece(s, [&](std::string_view piece) {
    std::string w = normalize_word(piece);
    if (w.size() > 2) f(std::move(w));
  });
}

}  // namespace zir::text
