// Unit tests of the Unicode text helpers: case mapping with offset maps, properties, splitting and
// trimming, the word scanner (checked against Oniguruma's \w+ on random text of every plane),
// query_words, keep_alphanumeric and Soundex.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

// Oniguruma's names collide with ICU's UChar and with glibc's regex.h (pulled in by gtest).
#define ONIG_ESCAPE_UCHAR_COLLISION
#define ONIG_ESCAPE_REGEX_T_COLLISION
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include <random>
#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/words.h"

using namespace zir::text;

TEST(TextCase, LowerCasing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Hello WORLD", "hello world"},
      {"", ""},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},         // U+0130 -> i + combining dot (one byte longer)
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},       // ß stays
      {"\xE1\xBA\x9E", "\xC3\x9F"},                   // capital sharp s
      {"\xE2\x84\xAA", "k"},                          // Kelvin sign: 3 bytes -> 1
      {"\xF0\x9F\x98\x80 X", "\xF0\x9F\x98\x80 x"},   // emoji untouched
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},       // Deseret capital, plane 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    EXPECT_EQ(lower_with_offsets(c.in).text, c.out) << c.in;
  }
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_upper("\xC3\xA9mile"), "\xC3\x89MILE");
}

TEST(TextCase, IllFormedBytesSurvive) {
  const std::string bad = "A\xFF\xC3(\xE2\x82";
  std::string low = to_lower(bad);
  EXPECT_EQ(low.size(), bad.size());
  EXPECT_EQ(low[0], 'a');
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextUtf8, StrictValidation) {
  auto ok = [](const std::string& s) { return is_valid_utf8(s); };
  EXPECT_TRUE(ok(""));
  EXPECT_TRUE(ok("plain ascii text that is longer than eight bytes"));
  EXPECT_TRUE(ok("é€😀 mixed with ascii"));
  EXPECT_TRUE(ok("\xf4\x8f\xbf\xbf"));   // U+10FFFF
  EXPECT_FALSE(ok("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ok("\xe0\x80\x80"));      // overlong
  EXPECT_FALSE(ok("abc\x80"));           // stray continuation
  EXPECT_FALSE(ok("abcdefgh\xc3"));      // cut after the fast path
}

TEST(TextCase, OffsetsMapBackToStoredText) {
  // "aİbKc" with U+0130 (2 -> 3 bytes) and the Kelvin sign (3 -> 1 byte).
  const std::string s = "a\xC4\xB0" "b\xE2\x84\xAA" "c";
  const LoweredText low = lower_with_offsets(s);
  ASSERT_EQ(low.text, "ai\xCC\x87" "bkc");
  ASSERT_EQ(low.shifts.size(), 2u);
  struct Case {
    size_t lower;
    bool up;
    size_t source;
  } cases[] = {
      {0, false, 0}, {1, false, 1}, {2, false, 1}, {2, true, 3}, {3, true, 3}, {4, false, 3},
      {5, false, 4}, {6, false, 7}, {7, false, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(low.to_source(c.lower, c.up), c.source) << c.lower << " " << c.up;

  const LoweredText ascii = lower_with_offsets("ABC");
  EXPECT_TRUE(ascii.shifts.empty());
  EXPECT_EQ(ascii.to_source(2, true), 2u);
}

TEST(TextProps, Properties) {
  EXPECT_TRUE(is_white_space(' '));
  EXPECT_TRUE(is_white_space(0x0B));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0xA0));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x2029));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_white_space(0));
  EXPECT_TRUE(is_alphabetic(0x65E5));    // 日
  EXPECT_TRUE(is_alphabetic(0x0345));    // combining ypogegrammeni is Alphabetic
  EXPECT_FALSE(is_alphabetic('5'));
  EXPECT_TRUE(is_numeric(0x00B2));       // superscript two (No)
  EXPECT_TRUE(is_numeric(0x216B));       // roman numeral twelve (Nl)
  EXPECT_TRUE(is_numeric(0x0663));       // arabic-indic three (Nd)
  EXPECT_FALSE(is_numeric('x'));
  EXPECT_TRUE(is_uppercase(0x0130));
  EXPECT_FALSE(is_uppercase('a'));
}

TEST(TextSplit, SplitAndTrim) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
  const std::string text = " a\tbb" + nbsp + "c" + ideo + ideo + "\xF0\x9F\x98\x80\n";
  auto pieces = split_white_space(text);
  std::vector<std::string_view> want = {"a", "bb", "c", "\xF0\x9F\x98\x80"};
  EXPECT_EQ(pieces, want);
  EXPECT_TRUE(split_white_space(" \n" + nbsp).empty());
  EXPECT_EQ(trim_white_space(nbsp + " x y " + ideo), "x y");
  EXPECT_EQ(trim_white_space("\xC3\xA0"), "\xC3\xA0");  // à ends in A0 but is not white space
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(TextBoundary, CharBoundaries) {
  const std::string s = "a\xF0\x9F\x98\x80" "b";  // a, emoji (4 bytes), b
  EXPECT_EQ(floor_char_boundary(s, 3), 1u);
  EXPECT_EQ(ceil_char_boundary(s, 3), 5u);
  EXPECT_EQ(floor_char_boundary(s, 99), s.size());
  EXPECT_TRUE(is_char_boundary(s, 5));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_EQ(code_point_count(s), 3u);
}

TEST(TextWords, WordScanner) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"hello, world_x 42!", {"hello", "world_x", "42"}},
      {"", {}},
      {"...", {}},
      {"na\xC3\xAFve e\xCC\x81t\xC3\xA9", {"na\xC3\xAFve", "e\xCC\x81t\xC3\xA9"}},  // marks join
      {"a\xE2\x80\x8D" "b c\xE2\x80\x8C" "d", {"a\xE2\x80\x8D" "b", "c\xE2\x80\x8C" "d"}},  // join controls
      {"\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80-x", {"\xE6\x97\xA5\xE6\x9C\xAC", "x"}},  // emoji is not \w
      {std::string("ab\0cd", 5), {"ab", "cd"}},
      {"x\xFFy", {"x", "y"}},
      {"\xC2\xB2", {}},  // superscript two is No, not Nd
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.in), c.out) << c.in;
}

// Oniguruma's \w+ is an independent reference for the word rule. Random strings mix ASCII with
// code points from every plane; code points newer than both libraries' Unicode data are left out,
// and so are the two join controls, which our word rule counts as word characters while this
// Oniguruma build does not (the join controls are covered by WordScanner above).
TEST(TextWords, MatchesOnigurumaOnRandomText) {
  OnigEncoding enc = ONIG_ENCODING_UTF8;
  ASSERT_EQ(onig_initialize(&enc, 1), ONIG_NORMAL);
  OnigRegex re = nullptr;
  OnigErrorInfo einfo;
  const char* pat = "\\w+";
  ASSERT_EQ(onig_new(&re, reinterpret_cast<const OnigUChar*>(pat), reinterpret_cast<const OnigUChar*>(pat + 3),
                     ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &einfo),
            ONIG_NORMAL);
  OnigRegion* region = onig_region_new();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<uint32_t> any(0, 0x10FFFF);
  std::uniform_int_distribution<uint32_t> bmp(0x80, 0xFFFF);
  std::uniform_int_distribution<uint32_t> ascii(0x20, 0x7E);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    std::string s;
    for (int k = 0; k < 60; ++k) {
      uint32_t c;
      int t = kind(rng);
      c = t < 4 ? ascii(rng) : t < 8 ? bmp(rng) : any(rng);
      if ((c >= 0xD800 && c < 0xE000) || c == 0x200C || c == 0x200D) continue;
      UVersionInfo age;
      u_charAge(static_cast<UChar32>(c), age);
      if (age[0] >= 14 || u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
      append_utf8(s, c);
    }
    std::vector<std::string> want;
    const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = start + s.size();
    const OnigUChar* at = start;
    while (at < end) {
      int r = onig_search(re, start, end, at, end, region, ONIG_OPTION_NONE);
      if (r < 0) break;
      want.emplace_back(s.substr(region->beg[0], region->end[0] - region->beg[0]));
      at = start + region->end[0];
    }
    EXPECT_EQ(words(s), want) << "round " << round;
    ++checked;
  }
  EXPECT_EQ(checked, 400);
  onig_region_free(region, 1);
  onig_free(re);
  onig_end();
}

TEST(TextWords, QueryWords) {
  EXPECT_EQ(query_words("Hello, WORLD!! an (test) x..."), (std::vector<std::string>{"hello", "world", "(test"}));
  EXPECT_TRUE(query_words("ok!!!").empty());
  EXPECT_EQ(query_words("\xC3\x9F\xC3\x9F \xC3\x9F"), (std::vector<std::string>{"\xC3\x9F\xC3\x9F"}));  // bytes, not chars
  EXPECT_EQ(query_words("\xC4\xB0I\xE3\x80\x80" "caf\xC3\xA9\xE2\x80\xA6"),
            (std::vector<std::string>{"i\xCC\x87i", "caf\xC3\xA9\xE2\x80\xA6"}));  // non-ASCII punctuation stays
  EXPECT_EQ(normalize_word("ALPHA_"), "alpha");
  EXPECT_EQ(strip_trailing_punctuation("x_y_!?"), "x_y");
}

TEST(TextWords, KeepAlphanumeric) {
  EXPECT_EQ(keep_alphanumeric("a-1_b!\xC3\xA9\xC2\xB2\xF0\x9F\x98\x80"), "a1b\xC3\xA9\xC2\xB2");
  EXPECT_EQ(keep_alphanumeric(""), "");
  EXPECT_EQ(keep_alphanumeric("\xFF"), "");
}

TEST(TextWords, Soundex) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"robert", "R163"}, {"rupert", "R163"}, {"ashcraft", "A226"}, {"tymczak", "T522"},
      {"lee", "L000"},    {"", "0000"},       {"\xC3\xA9mile", "\xC3\x89" "54"},
      {"\xE6\x97\xA5" "bcd", "\xE6\x97\xA5" "1"},                // 3-byte first char: one digit
      {"\xF0\x90\x90\xA8" "bdlm", "\xF0\x90\x90\x80" "1345"},   // 4-byte first char: no stop, no pad
      {"\xC3\x9F" "a", "S000"},                                  // ß upper-cases to SS
      {"pfister", "P236"},                                       // F after P shares digit 1
  };
  for (const auto& c : cases) EXPECT_EQ(soundex_code(c.in), c.out) << c.in;
}
