// Unicode text operations on UTF-8 strings: full case mapping (ICU, with an ASCII fast path),
// the White_Space / Alphabetic / Numeric / Uppercase properties, splitting, trimming and
// character-boundary helpers. Ill-formed UTF-8 never crashes: bad bytes decode as U+FFFD and
// case mapping copies them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zir::text {

// ---- decoding ------------------------------------------------------------------------------

// Decodes the code point starting at s[i] and advances i past it. An ill-formed or cut sequence
// yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, size_t& i);
// Appends the UTF-8 form of a code point (surrogates and values beyond U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);
// Number of code points (ill-formed bytes count one each).
size_t code_point_count(std::string_view s);
bool is_ascii(std::string_view s);

// Whether byte offset i of s starts a character (or is the end). Offsets past the end are not.
inline bool is_char_boundary(std::string_view s, size_t i) {
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
// Moves a byte offset back / forward to the nearest character boundary (clamped to the size).
size_t floor_char_boundary(std::string_view s, size_t i);
size_t ceil_char_boundary(std::string_view s, size_t i);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Lossy decoding of arbitrary bytes: every ill-formed or cut sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ---- character properties -----------------------------------------------------------------

// The per-character loops of the tokenizer and the word splitters ask these for every
// character: ASCII is answered inline, the rest out of line.
bool is_white_space_beyond_ascii(char32_t c);
bool is_numeric_beyond_ascii(char32_t c);
// Unicode White_Space.
inline bool is_white_space(char32_t c) {
  return c < 0x80 ? c == ' ' || (c >= 0x09 && c <= 0x0D) : is_white_space_beyond_ascii(c);
}
bool is_alphabetic(char32_t c);  // Unicode Alphabetic
// General category Nd, Nl or No.
inline bool is_numeric(char32_t c) { return c < 0x80 ? c >= '0' && c <= '9' : is_numeric_beyond_ascii(c); }
bool is_uppercase(char32_t c);    // Unicode Uppercase
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// ---- case mapping --------------------------------------------------------------------------

// Full Unicode lower/upper casing of the whole string (multi-character mappings and the final
// sigma rule included); the result may differ in byte length from the input.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// One character whose lower-case form has a different byte length than the character itself.
struct CaseShift {
  uint64_t src_start;  // byte offset in the original text
  uint64_t dst_start;  // byte offset in the lower-cased text
  uint32_t src_len;    // bytes of the original character(s)
  uint32_t dst_len;    // bytes of their lower-case form
};

// The offset in an original text that corresponds to byte offset `lower_offset` of its
// lower-cased form, given the form's byte-length changes (see LoweredText::to_source).
size_t source_offset(std::span<const CaseShift> shifts, size_t lower_offset, bool round_up);

// A lower-cased text with the few places where lower-casing changed byte lengths, so that
// offsets found in it can be carried back to the original text. For ASCII text, and for any
// text whose characters keep their byte lengths, `shifts` is empty and offsets are equal.
struct LoweredText {
  std::string text;
  std::vector<CaseShift> shifts;  // ascending by both starts

  // The offset in the original text that corresponds to byte offset `lower_offset` of `text`.
  // An offset inside a changed character maps to that character's start (round_up false) or
  // end (round_up true); the result is always a character boundary of the original when the
  // lower-cased offset is one of `text`.
  size_t to_source(size_t lower_offset, bool round_up) const { return source_offset(shifts, lower_offset, round_up); }
};

LoweredText lower_with_offsets(std::string_view s);

// lower_with_offsets and to_lower for a whole book: the text is lowered in stretches, with a
// question to the interruption check between them; nothing when the check said stop.
std::optional<LoweredText> lower_with_offsets_interruptible(std::string_view s);
std::optional<std::string> to_lower_interruptible(std::string_view s);

// ---- splitting and trimming ----------------------------------------------------------------

// The pieces of s between runs of White_Space (no empty pieces), in order.
std::vector<std::string_view> split_white_space(std::string_view s);
// Calls f(piece) for each piece of split_white_space(s) without building a list.
template <class F>
void for_each_white_space_piece(std::string_view s, F&& f);

std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);

// Byte length of the White_Space character at s[i], or 0 when there is none.
size_t white_space_len_at(std::string_view s, size_t i);

}  // namespace zir::text

namespace zir::text {
template <class F>
void for_each_white_space_piece(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    size_t ws;
    while (i < s.size() && (ws = white_space_len_at(s, i)) > 0) i += ws;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size()) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {  // ASCII: one byte, white space only among ' ' and \t..\r
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
        ++i;
        continue;
      }
      if (white_space_len_at(s, i) != 0) break;
      size_t j = i;
      next_code_point(s, j);
      i = j;
    }
    f(s.substr(start, i - start));
  }
}
}  // namespace zir::text
