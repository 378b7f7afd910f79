// Word scanner and word helpers. The `\w` class is an ICU set frozen once per process; ASCII is
// tested with a table first, since most text is ASCII.
#include "text/words.h"

#include <array>
#include <climits>

#include <unicode/uset.h>

namespace zir::text {

namespace {

constexpr std::array<bool, 128> make_ascii_word_table() {
  std::array<bool, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = true;
  return t;
}
constexpr std::array<bool, 128> kAsciiWord = make_ascii_word_table();

// Alphabetic, marks, decimal digits, connector punctuation and the two join controls.
const USet* word_set() {
  static const USet* set = [] {
    static const UChar pattern[] = u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200C\\u200D]";
    UErrorCode status = U_ZERO_ERROR;
    USet* s = uset_openPattern(pattern, -1, &status);
    if (U_FAILURE(status)) {
      // ICU data is part of libicu; failing here means a broken installation.
      std::abort();
    }
    uset_freeze(s);
    return s;
  }();
  return set;
}

// ICU spans take 32-bit lengths; huge texts are spanned in slices cut at character boundaries.
size_t icu_span(std::string_view s, size_t i, USetSpanCondition cond) {
  size_t total = 0;
  while (i < s.size()) {
    size_t len = s.size() - i;
    bool clipped = false;
    if (len > static_cast<size_t>(INT32_MAX)) {
      len = floor_char_boundary(s, i + INT32_MAX) - i;
      if (len == 0) len = INT32_MAX;
      clipped = true;
    }
    size_t n = static_cast<size_t>(uset_spanUTF8(word_set(), s.data() + i, static_cast<int32_t>(len), cond));
    total += n;
    i += n;
    if (!clipped || n < len) break;
  }
  return total;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return kAsciiWord[c];
  return uset_contains(word_set(), static_cast<UChar32>(c));
}

size_t word_span(std::string_view s, size_t i) {
  const size_t start = i;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kAsciiWord[b]) break;
      ++i;
    } else {
      i += icu_span(s, i, USET_SPAN_CONTAINED);
      break;
    }
  }
  return i - start;
}

size_t non_word_span(std::string_view s, size_t i) {
  const size_t start = i;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kAsciiWord[b]) break;
      ++i;
    } else {
      size_t k = icu_span(s, i, USET_SPAN_NOT_CONTAINED);
      if (k == 0) break;
      i += k;
    }
  }
  return i - start;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for_each_word(s, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::string_view strip_trailing_punctuation(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && is_ascii_punctuation(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(0, end);
}

std::string normalize_word(std::string_view word) {
  std::string w = to_lower(word);
  w.resize(strip_trailing_punctuation(w).size());
  return w;
}

std::vector<std::string> query_words(std::string_view s) {
  std::vector<std::string> out;
  for_each_query_word(s, [&](std::string&& w) { out.push_back(std::move(w)); });
  return out;
}

// A word trimmed of every character that is not alphabetic or numeric at both ends.
std::string_view trim_non_alphanumeric(std::string_view w) {
  // Most words start and end with an ASCII letter or digit: nothing to trim.
  auto ascii_alnum = [](unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
  };
  if (!w.empty() && ascii_alnum(static_cast<unsigned char>(w.front())) &&
      ascii_alnum(static_cast<unsigned char>(w.back())))
    return w;
  size_t i = 0;
  size_t first = std::string_view::npos;
  size_t last_end = 0;
  while (i < w.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(w, i);
    if (is_alphanumeric(c)) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    }
  }
  if (first == std::string_view::npos) return {};
  return w.substr(first, last_end - first);
}

std::string keep_alphanumeric(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  size_t i = 0;
  while (i < word.size()) {
    size_t start = i;
    char32_t c = next_code_point(word, i);
    if (c == 0xFFFD) continue;  // ill-formed bytes and U+FFFD are neither letters nor digits
    if (is_alphanumeric(c)) out.append(word.substr(start, i - start));
  }
  return out;
}

namespace {

// Soundex digit of an upper-cased character, or 0 for none.
char soundex_digit(char32_t c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V':
      return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
      return '2';
    case 'D': case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M': case 'N':
      return '5';
    case 'R':
      return '6';
    default:
      return 0;
  }
}

constexpr size_t kSoundexLength = 4;

}  // namespace

std::string soundex_code(std::string_view word) {
  if (word.empty()) return "0000";
  const std::string upper = to_upper(word);
  std::string code;
  size_t i = 0;
  const char32_t first = next_code_point(upper, i);
  code.append(upper, 0, i);
  char prev = soundex_digit(first);
  while (i < upper.size()) {
    const char d = soundex_digit(next_code_point(upper, i));
    if (d != 0 && d != prev) {
      code.push_back(d);
      if (code.size() == kSoundexLength) break;
    }
    prev = d;
  }
  while (code.size() < kSoundexLength) code.push_back('0');
  return code;
}

}  // namespace zir::text
