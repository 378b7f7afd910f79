// UTF-8 decoding of validated text and the character classes the tokenizer pipeline needs
// (punctuation, controls, CJK ideographs, marks, word characters, per-character lower case).
// Encoding, validation, White_Space and Number are text/unicode.h's; the classes defined here
// differ from text's on purpose: they follow the reference tables of older Unicode versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/unicode.h"

namespace zir::tok {

// Length of the UTF-8 sequence that starts with lead byte b (1 for a stray continuation byte,
// which cannot occur in validated text).
inline size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Decodes the character at s[i] of validated UTF-8 text; stores its length in len.
inline char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  unsigned char b = p[0];
  if (b < 0x80) { len = 1; return b; }
  if (b < 0xE0) { len = 2; return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F); }
  if (b < 0xF0) { len = 3; return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); }
  len = 4;
  return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

using text::append_utf8;

using text::is_valid_utf8;

// Unicode White_Space.
inline bool is_whitespace(char32_t c) { return text::is_white_space(c); }
// ASCII punctuation (which includes $+<=>^`|~) or any Unicode punctuation category (P*);
// ASCII is answered inline (the splitting loops ask for every character).
bool is_punctuation_beyond_ascii(char32_t c);
inline bool is_punctuation(char32_t c) {
  if (c >= 0x80) return is_punctuation_beyond_ascii(c);
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
// Characters that text cleaning drops: control, format, private-use and surrogate categories,
// except tab, line feed and carriage return.
bool is_control(char32_t c);
// CJK ideograph blocks that get white space put around them.
bool is_cjk_ideograph(char32_t c);
// General category Mark (Mn, Mc, Me): the combining marks that StripAccents removes.
bool is_mark(char32_t c);
// Non-spacing marks (Mn): what the Bert normalizer's accent stripping removes.
bool is_nonspacing_mark(char32_t c);
// General category Number (Nd, Nl, No).
using text::is_numeric;
// The \w class: Alphabetic, marks, decimal digits, connector punctuation, join controls.
bool is_word_char(char32_t c);

// Appends the full lower-case mapping of one character (no context: capital sigma always
// becomes the non-final sigma).
void append_lower(std::string& out, char32_t c);
// Appends the canonical decomposition of c (c itself when it has none), dropping non-spacing
// marks.
void append_nfd_without_nonspacing_marks(std::string& out, char32_t c);


}  // namespace zir::tok
