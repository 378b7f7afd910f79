// Levenshtein distance, the numeric pass-key test and the decoding they share.
#include "text/query_helpers.h"

#include <algorithm>
#include <array>

#include "text/unicode.h"
#include "text/words.h"

namespace zir::text {

namespace {

// Clears out first so that a reused buffer holds only the code points of s; each ill-formed byte
// decodes as one U+FFFD, so it counts as one character in the distance.
void decode(std::string_view s, std::u32string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) out.push_back(next_code_point(s, i));
}

// Two-row edit distance of a and b, stopped at `limit` (returned when the distance is not below
// it). Rows are passed in so that repeated calls allocate nothing.
uint32_t bounded_distance(const std::u32string& a, const std::u32string& b, uint32_t limit,
                          std::vector<uint32_t>& prev, std::vector<uint32_t>& cur) {
  const size_t la = a.size();
  const size_t lb = b.size();
  // The distance is at least the length difference, so no table is needed once that gap reaches
  // the limit: "abc" against "abcdefg" with limit 3 has a gap of 4 and returns 3.
  const size_t gap = la > lb ? la - lb : lb - la;
  if (gap >= limit) return limit;
  // An empty side can only get here with a gap below the limit, so the other side's length is the
  // exact distance.
  if (la == 0) return static_cast<uint32_t>(lb);
  if (lb == 0) return static_cast<uint32_t>(la);
  prev.resize(lb + 1);
  cur.resize(lb + 1);
  for (size_t j = 0; j <= lb; ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= la; ++i) {
    cur[0] = static_cast<uint32_t>(i);
    uint32_t row_min = cur[0];
    for (size_t j = 1; j <= lb; ++j) {
      // The diagonal step is free when the two characters match and costs one substitution when
      // they differ.
      const uint32_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    // Every later row only grows from this one's minimum.
    if (row_min >= limit) return limit;
    std::swap(prev, cur);
  }
  // The last row's minimum can still lie below the limit while its final cell does not, so the
  // result is clamped again.
  return std::min(prev[lb], limit);
}

}  // namespace

uint32_t levenshtein(std::string_view a, std::string_view b) {
  std::u32string ca, cb;
  decode(a, ca);
  decode(b, cb);
  std::vector<uint32_t> prev, cur;
  // A distance never exceeds the longer length, so max + 1 is never reached and the exact value
  // comes back: "kitten" and "sitting" give limit 8 and distance 3.
  const auto unbounded = static_cast<uint32_t>(std::max(ca.size(), cb.size()) + 1);
  return bounded_distance(ca, cb, unbounded, prev, cur);
}

EditDistance::EditDistance(std::string_view word) { decode(word, word_); }

uint32_t EditDistance::distance_below(std::string_view other, uint32_t limit) const {
  // other_, prev_ and cur_ are scratch buffers written by this const call, so one EditDistance
  // serves one caller at a time.
  decode(other, other_);
  return bounded_distance(word_, other_, limit, prev_, cur_);
}

namespace {

constexpr std::array<std::string_view, 6> kRejectedSeparators = {"/", "-", "$", "\u20AC", "\u00A3", ","};
constexpr std::array<std::string_view, 3> kRejectedSigns = {"\u00B1", "\u00D7", "\u00F7"};
constexpr std::array<std::string_view, 4> kOrdinalSuffixes = {"st", "nd", "rd", "th"};
constexpr std::array<std::string_view, 13> kUnitSuffixes = {"kg", "km", "cm", "mm", "ml", "mg", "gb",
                                                            "mb", "kb", "hz", "bn", "mn", "bln"};
constexpr size_t kMinCleanedBytes = 5;
constexpr size_t kMaxCleanedBytes = 15;
constexpr size_t kMinDigits = 5;
constexpr size_t kMaxDigits = 10;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

}  // namespace

bool is_numeric_passkey(std::string_view word) {
  for (auto sep : kRejectedSeparators) {
    if (word.find(sep) != std::string_view::npos) return false;
  }
  if (word.starts_with('(') || word.starts_with('[')) return false;
  for (auto sign : kRejectedSigns) {
    if (word.find(sign) != std::string_view::npos) return false;
  }
  const std::string cleaned = keep_alphanumeric(word);
  // The bounds count bytes of letters and digits, so a non-ASCII digit adds more than one.
  if (cleaned.size() < kMinCleanedBytes || cleaned.size() > kMaxCleanedBytes) return false;

  const std::string lower = to_lower(cleaned);
  const std::string_view lv(lower);
  for (auto suffix : kOrdinalSuffixes) {
    // "12345th" leaves the head "12345", all digits, and is rejected as an ordinal.
    if (lv.ends_with(suffix)) {
      const auto head = lv.substr(0, lv.size() - suffix.size());
      if (!head.empty() && all_of(head, is_ascii_digit)) return false;
    }
  }
  for (auto suffix : kUnitSuffixes) {
    if (lv.ends_with(suffix)) {
      const auto head = lv.substr(0, lv.size() - suffix.size());
      if (all_of(head, [](char c) { return is_ascii_digit(c) || c == '.'; })) return false;
    }
  }
  // Bytes of multi-byte characters are never ASCII digits or letters, so counting bytes counts
  // the ASCII characters exactly.
  size_t digits = 0;
  size_t letters = 0;
  for (char c : cleaned) {
    digits += is_ascii_digit(c) ? 1 : 0;
    letters += is_ascii_letter(c) ? 1 : 0;
  }
  // "123456" passes with 6 digits and no letters; non-ASCII digits survive cleaning but add
  // nothing to the digit count.
  return digits >= kMinDigits && digits <= kMaxDigits && letters == 0;
}

}  // namespace zir::text
