// Public face of the tokenizer library: reads a tokenizer.json description and encodes one text
// as a single sequence. Copies are cheap (the parsed pipeline is shared and immutable); the
// truncation setting belongs to each copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tokenizer/token_sink.h"

namespace zir::tok {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;  // token strings, parallel to ids
};

class Pipeline;  // parsed normalizer / pre-tokenizer / model / post-processor / added tokens

class Tokenizer {
 public:
  // Parses a tokenizer.json text. A description that cannot be read is an Error, never a crash.
  static Result<Tokenizer> from_json(std::string_view json);
  static Result<Tokenizer> from_file(const std::string& path);

  // Truncation: at most max_length tokens (special tokens included), stride 0, longest-first,
  // cut on the right. nullopt switches truncation off. Padding is always off. A freshly parsed
  // tokenizer keeps the truncation of its description.
  void set_truncation(std::optional<size_t> max_length) {
    max_length_ = max_length;
    truncate_left_ = false;
  }
  std::optional<size_t> truncation() const { return max_length_; }

  // Encodes one text. with_tokens=false skips building the token strings (faster).
  Result<Encoding> encode(std::string_view text, bool add_special_tokens, bool with_tokens = true) const;
  // The ids of the tokens of text whose token string `keep` accepts, in order: encode(text,
  // false) without truncation, filtered, but without building the token strings (a whole book
  // has millions of them).
  Result<std::vector<uint32_t>> encode_kept_ids(std::string_view text, TokenFilter keep) const;

  // Vocabulary size including added tokens; id of a token string, if any.
  size_t vocab_size() const;
  std::optional<uint32_t> token_to_id(std::string_view token) const;

 private:
  Tokenizer() = default;
  // filter: see encode_kept_ids (truncation is then off).
  Result<Encoding> encode_impl(std::string_view text, bool add_special_tokens, bool with_tokens,
                               TokenFilter filter) const;

  std::shared_ptr<const Pipeline> pipeline_;
  std::optional<size_t> max_length_;
  bool truncate_left_ = false;  // only a description can ask for cutting on the left
};

}  // namespace zir::tok
