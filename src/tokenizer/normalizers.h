// Normalizers of a tokenizer.json description: each rewrites the working text of one segment.
// They run per segment (the text between added tokens), so a Prepend or Strip acts per segment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tokenizer/pattern.h"
#include "tokenizer/text_buffer.h"

namespace zir::tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites buf; tmp is scratch space of the same tracking mode.
  virtual Status normalize(TextBuf& buf, TextBuf& tmp) const = 0;
};

using NormalizerPtr = std::shared_ptr<const Normalizer>;

struct BertNormalizerConfig {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;  // already resolved: a null setting follows lowercase
  bool lowercase = true;
};

enum class UnicodeForm { NFC = 0, NFD = 1, NFKC = 2, NFKD = 3 };

NormalizerPtr make_bert_normalizer(const BertNormalizerConfig& config);
NormalizerPtr make_lowercase();
NormalizerPtr make_strip(bool left, bool right);
NormalizerPtr make_strip_accents();
NormalizerPtr make_unicode_form(UnicodeForm form);
NormalizerPtr make_replace(std::shared_ptr<const Pattern> pattern, std::string content);
NormalizerPtr make_prepend(std::string prefix);
NormalizerPtr make_sequence(std::vector<NormalizerPtr> steps);

}  // namespace zir::tok
