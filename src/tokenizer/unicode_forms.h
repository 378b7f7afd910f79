// The four Unicode normal forms as ICU normalizers, restricted to the character repertoire of
// the normalization tables that the tokenizer.json format was built against (see
// unicode_util.cpp). Kept apart from unicode_util.h because ICU and Oniguruma headers clash.
#pragma once

#include <unicode/normalizer2.h>

namespace zir::tok {

enum class UnicodeFormKind { NFC = 0, NFD = 1, NFKC = 2, NFKD = 3 };
const icu::Normalizer2* unicode_form(UnicodeFormKind kind);

}  // namespace zir::tok
