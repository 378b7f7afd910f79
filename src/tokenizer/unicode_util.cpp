// Character classes and per-character mappings for the tokenizer, backed by ICU for non-ASCII.
#include "tokenizer/unicode_util.h"
#include "tokenizer/unicode_forms.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace zir::tok {
namespace {

// Character data as of an older Unicode version: the reference tokenizer library's category
// tables (punctuation, controls, non-spacing marks) date from Unicode 8.0 and its normalization
// tables from Unicode 9.0, so characters assigned later are left alone there, and here too.
bool assigned_by(char32_t c, uint8_t major) {
  UVersionInfo age;
  u_charAge(UChar32(c), age);
  return age[0] != 0 && age[0] <= major;
}
constexpr uint8_t kCategoryVersion = 8;
constexpr uint8_t kNormalizationVersion = 9;

}  // namespace

bool is_punctuation_beyond_ascii(char32_t c) {
  // Two characters that were punctuation in the older tables and have moved since.
  if (c == 0x166D || c == 0x111C9) return true;
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0 && assigned_by(c, kCategoryVersion);
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (U_GET_GC_MASK(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0 &&
         assigned_by(c, kCategoryVersion);
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_mark(char32_t c) {
  if (c < 0x300) return false;
  // Characters whose category changed after those tables: marks then, letters (or, for
  // U+111C9, punctuation) in them.
  if (c == 0x1CF2 || c == 0x1CF3) return true;
  if (c == 0x111C9) return false;
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 && assigned_by(c, kNormalizationVersion);
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  // Characters whose category changed after the older tables.
  if (c == 0x1734) return true;
  if (c == 0x1885 || c == 0x1886 || c == 0xA9BD || c == 0x111C9) return false;
  return (U_GET_GC_MASK(c) & U_GC_MN_MASK) != 0 && assigned_by(c, kCategoryVersion);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) || c == 0x200C || c == 0x200D;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The one unconditional lower-case mapping that yields more than one character.
  if (c == 0x130) {
    out.append("i\xCC\x87");
    return;
  }
  append_utf8(out, char32_t(u_tolower(UChar32(c))));
}

const icu::Normalizer2* unicode_form(UnicodeFormKind kind) {
  static const icu::Normalizer2* forms[4] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    // Only characters assigned by the normalization tables' version are normalized.
    static icu::UnicodeSet assigned(icu::UnicodeString("[:age=9.0:]"), status);
    if (U_FAILURE(status)) return;
    assigned.freeze();
    const icu::Normalizer2* base[4] = {icu::Normalizer2::getNFCInstance(status), icu::Normalizer2::getNFDInstance(status),
                                       icu::Normalizer2::getNFKCInstance(status), icu::Normalizer2::getNFKDInstance(status)};
    if (U_FAILURE(status)) return;
    static std::unique_ptr<icu::FilteredNormalizer2> filtered[4];
    for (int k = 0; k < 4; ++k) {
      filtered[k] = std::make_unique<icu::FilteredNormalizer2>(*base[k], assigned);
      forms[k] = filtered[k].get();
    }
  });
  return forms[int(kind)];
}

void append_nfd_without_nonspacing_marks(std::string& out, char32_t c) {
  if (c < 0xC0) {
    append_utf8(out, c);
    return;
  }
  const icu::Normalizer2* nfd = unicode_form(UnicodeFormKind::NFD);
  icu::UnicodeString decomposed;
  if (nfd == nullptr || !nfd->getDecomposition(UChar32(c), decomposed)) {
    if (!is_nonspacing_mark(c)) append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 d = decomposed.char32At(i);
    i += U16_LENGTH(d);
    if (!is_nonspacing_mark(char32_t(d))) append_utf8(out, char32_t(d));
  }
}

}  // namespace zir::tok
