// Tokenization models of a tokenizer.json description: WordPiece, BPE, WordLevel and Unigram.
// Each turns one pre-tokenized piece into token ids and token strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tokenizer/token_sink.h"
#include "tokenizer/vocab.h"

namespace zir::tok {

class Model {
 public:
  virtual ~Model() = default;
  virtual Status tokenize(std::string_view piece, TokenSink& sink) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  // Number of entries of the model's vocabulary.
  virtual size_t vocab_size() const = 0;
};

using ModelPtr = std::shared_ptr<const Model>;

struct WordPieceConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  size_t max_input_chars_per_word = 100;
};
Result<ModelPtr> make_wordpiece(WordPieceConfig config);

struct BpeConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // in rank order
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};
Result<ModelPtr> make_bpe(BpeConfig config);

struct WordLevelConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::string unk_token = "<unk>";
};
Result<ModelPtr> make_wordlevel(WordLevelConfig config);

struct UnigramConfig {
  std::vector<std::pair<std::string, double>> pieces;  // id = position
  std::optional<size_t> unk_id;
  bool byte_fallback = false;
};
Result<ModelPtr> make_unigram(UnigramConfig config);

// Checks that ids are dense enough to index a table (guards against absurd ids in a file).
Status check_vocab_ids(const std::vector<std::pair<std::string, uint32_t>>& vocab);

}  // namespace zir::tok
