// Unicode text operations: UTF-8 decoding, character properties and full case mapping through
// ICU, with ASCII handled inline because most text is ASCII.
#include "text/unicode.h"

#include <algorithm>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/interrupt.h"

namespace zir::text {

// ---- decoding ------------------------------------------------------------------------------

char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  UChar32 c;
  int32_t pos = static_cast<int32_t>(0);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  U8_NEXT(p, pos, len, c);
  if (c < 0) {
    i += 1;
    return 0xFFFD;
  }
  i += static_cast<size_t>(pos);
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && (c < 0xE000 || c > 0x10FFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    char32_t c = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

size_t floor_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

size_t ceil_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    char32_t c = next_code_point(bytes, i);
    if (c == 0xFFFD && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// ---- character properties -----------------------------------------------------------------

// The White_Space set is fixed (unchanged since Unicode 6.3), so a table answers faster than a
// property lookup; white_space_len_at relies on every non-ASCII entry starting with C2, E1, E2
// or E3 in UTF-8.
bool is_white_space_beyond_ascii(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric_beyond_ascii(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// ---- case mapping --------------------------------------------------------------------------

namespace {

// The root locale: no language-specific casing (Turkish, Lithuanian) applies.
constexpr const char* kRootLocale = "";

// ICU takes lengths as 32-bit signed integers.
constexpr size_t kIcuMaxBytes = size_t{1} << 30;

// Appends s with its ASCII capitals lowered (other bytes as they are) to out. Written through
// plain pointers: a store of a char through the string's operator[] may change the string
// itself as far as the compiler knows, which keeps the loop from being vectorised.
void ascii_lower_append(std::string_view s, std::string& out) {
  const size_t at = out.size();
  out.resize(at + s.size());
  char* dst = out.data() + at;
  const char* src = s.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out;
    ascii_lower_append(s, out);
    return out;
  }
  return lower_with_offsets(s).text;
}

std::string to_upper(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    return out;
  }
  if (s.size() > kIcuMaxBytes) return std::string(s);
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper(kRootLocale, 0,
                            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) {
    out.assign(s);
  }
  return out;
}

namespace {

// ICU works on texts below 2 GiB: a stretch never reaches that size.
constexpr size_t kIcuPieceBytes = kIcuMaxBytes;

void lower_piece(std::string_view s, uint64_t src_base, LoweredText& out) {
  icu::Edits edits;
  const uint64_t dst_base = out.text.size();
  icu::StringByteSink<std::string> sink(&out.text);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(kRootLocale, 0,
                            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, &edits,
                            status);
  if (U_FAILURE(status)) {
    out.text.resize(dst_base);
    ascii_lower_append(s, out.text);
    return;
  }
  icu::Edits::Iterator it = edits.getFineChangesIterator();
  while (it.next(status)) {
    if (it.oldLength() != it.newLength()) {
      out.shifts.push_back(CaseShift{src_base + static_cast<uint64_t>(it.sourceIndex()),
                                     dst_base + static_cast<uint64_t>(it.destinationIndex()),
                                     static_cast<uint32_t>(it.oldLength()),
                                     static_cast<uint32_t>(it.newLength())});
    }
  }
}

// Whether lower-casing reads no context across c: c is neither cased nor case-ignorable, so the
// final-sigma rule (the only context the root locale's lower-casing reads) stops at it, and c
// itself stays as it is. In ASCII: everything but letters and the case-ignorable ' . : ^ `.
bool casing_context_stops_at(char32_t c) {
  if (c < 0x80) {
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return !letter && c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
  }
  return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) &&
         !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// Where the stretch of s that starts at pos ends: before the first character at or after
// pos + kTextBytesPerInterruptPoll where casing context stops, so that lowering the stretches
// one by one gives what lowering s whole gives. A text with no such character for 1 GiB is cut
// at a character boundary; only a final sigma right at that cut could then differ, which no
// real text of that size depends on.
size_t lower_stretch_end(std::string_view s, size_t pos) {
  if (s.size() - pos <= kTextBytesPerInterruptPoll) return s.size();
  size_t i = pos + kTextBytesPerInterruptPoll;
  const size_t limit = s.size() - pos > kIcuPieceBytes ? pos + kIcuPieceBytes : s.size();
  while (i < limit && !is_char_boundary(s, i)) ++i;
  while (i < limit) {
    size_t next = i;
    if (casing_context_stops_at(next_code_point(s, next))) return i;
    i = next;
  }
  if (limit == s.size()) return limit;
  const size_t cut = floor_char_boundary(s, limit);
  return cut > pos ? cut : limit;  // no boundary found (ill-formed): cut anyway
}

// Lowers s stretch by stretch; stop() is asked between stretches, and false is returned as
// soon as it says so.
template <class Stop>
bool lower_stretches(std::string_view s, LoweredText& out, Stop&& stop) {
  out.text.reserve(s.size() + s.size() / 8);
  for (size_t pos = 0; pos < s.size();) {
    if (pos > 0 && stop()) return false;
    const size_t end = lower_stretch_end(s, pos);
    const std::string_view stretch = s.substr(pos, end - pos);
    if (is_ascii(stretch)) {
      ascii_lower_append(stretch, out.text);
    } else {
      lower_piece(stretch, pos, out);
    }
    pos = end;
  }
  return true;
}

}  // namespace

LoweredText lower_with_offsets(std::string_view s) {
  LoweredText out;
  if (is_ascii(s)) {
    ascii_lower_append(s, out.text);
    return out;
  }
  lower_stretches(s, out, [] { return false; });
  return out;
}

std::optional<LoweredText> lower_with_offsets_interruptible(std::string_view s) {
  LoweredText out;
  if (!lower_stretches(s, out, [] { return interruption_requested(); })) return std::nullopt;
  return out;
}

std::optional<std::string> to_lower_interruptible(std::string_view s) {
  std::optional<LoweredText> lowered = lower_with_offsets_interruptible(s);
  if (!lowered) return std::nullopt;
  return std::move(lowered->text);
}

size_t source_offset(std::span<const CaseShift> shifts, size_t lower_offset, bool round_up) {
  if (shifts.empty()) return lower_offset;
  // Last shift starting at or before the offset.
  auto it = std::upper_bound(shifts.begin(), shifts.end(), lower_offset,
                             [](size_t off, const CaseShift& c) { return off < c.dst_start; });
  if (it == shifts.begin()) return lower_offset;
  const CaseShift& c = *(it - 1);
  const uint64_t dst_end = c.dst_start + c.dst_len;
  if (lower_offset == c.dst_start) return c.src_start;
  if (lower_offset < dst_end) return round_up ? c.src_start + c.src_len : c.src_start;
  return c.src_start + c.src_len + (lower_offset - dst_end);
}

// ---- splitting and trimming ----------------------------------------------------------------

size_t white_space_len_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  // Every non-ASCII White_Space character starts with C2, E1, E2 or E3.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  size_t j = i;
  char32_t c = next_code_point(s, j);
  return is_white_space(c) ? j - i : 0;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_white_space_piece(s, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

std::string_view trim_start_white_space(std::string_view s) {
  size_t i = 0;
  size_t ws;
  while (i < s.size() && (ws = white_space_len_at(s, i)) > 0) i += ws;
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t ws = white_space_len_at(s, start);
    if (ws == 0 || start + ws != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_end_white_space(trim_start_white_space(s)); }

}  // namespace zir::text
