// libFuzzer target for the tokenizer library: any byte string read as a tokenizer.json
// description must give a tokenizer or an error, and encoding texts with a tokenizer it accepts
// must give ids and token strings in step (or an error), under every truncation setting.
//
// Input layout: the description, then optionally a 0 byte followed by one more text to encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tokenizer/tokenizer.h"

namespace {

const char* const kTexts[] = {
    "",
    "Hello, World! It's 2024: naïve café, ÀÉÎ, straße.",
    "  leading and trailing blanks\t\n",
    "中文字符 and 日本語 mixed with ascii; ﬁ ① ²",
    "[CLS] <mask> <s></s> [SEP] ▁already▁spaced",
    "tab\tnew\nline\r\x01\x7f control",
    "emoji 😀🥰 and combining e\xcc\x81 a\xcc\x8a\xcc\x81",
};

void check(const zir::tok::Tokenizer& tok, std::string_view text) {
  for (bool special : {false, true}) {
    auto enc = tok.encode(text, special, true);
    if (!enc.ok()) continue;
    if (enc->ids.size() != enc->tokens.size()) std::abort();
    auto fast = tok.encode(text, special, false);
    if (!fast.ok() || fast->ids != enc->ids || !fast->tokens.empty()) std::abort();
    if (!special && tok.truncation() && enc->ids.size() > *tok.truncation()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view json = input, extra;
  bool has_extra = false;
  if (size_t zero = input.find('\0'); zero != std::string_view::npos) {
    json = input.substr(0, zero);
    extra = input.substr(zero + 1);
    has_extra = true;
  }
  auto tok = zir::tok::Tokenizer::from_json(json);
  if (!tok.ok()) {
    if (tok.error().message.empty()) std::abort();
    return 0;
  }
  (void)tok->vocab_size();
  (void)tok->token_to_id("a");
  for (const char* text : kTexts) check(*tok, text);
  if (has_extra) check(*tok, extra);
  tok->set_truncation(3);
  check(*tok, kTexts[1]);
  tok->set_truncation(0);
  check(*tok, kTexts[3]);
  return 0;
}
