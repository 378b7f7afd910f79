// WordPiece: greedy longest-match-first sub-words, with a continuation prefix after the first;
// a word that cannot be covered, or that is too long, becomes the unknown token.
#include <algorithm>
#include <vector>

#include "common/interrupt.h"
#include "tokenizer/models.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

class WordPiece final : public Model {
 public:
  explicit WordPiece(WordPieceConfig c) : c_(std::move(c)) {
    for (const auto& [token, id] : c_.vocab) {
      vocab_.set(token, id);
      std::string_view t = token;
      if (t.size() >= c_.continuing_subword_prefix.size() && t.substr(0, c_.continuing_subword_prefix.size()) == c_.continuing_subword_prefix)
        continuation_.set(t.substr(c_.continuing_subword_prefix.size()), id);
    }
    unk_id_ = vocab_.find(c_.unk_token);
    c_.vocab.clear();
    c_.vocab.shrink_to_fit();
  }

  Status tokenize(std::string_view word, TokenSink& sink) const override {
    size_t n = word.size();
    // A character takes four bytes at most, so a longer word is over the limit uncounted: a
    // whole book with no blank costs no more than a word at the limit.
    if (n / 4 > c_.max_input_chars_per_word) return push_unk(sink);
    // A word of no more bytes than the limit is within it uncounted.
    if (n > c_.max_input_chars_per_word) {
      size_t chars = 0;
      for (unsigned char b : word) chars += (b & 0xC0) != 0x80;
      if (chars > c_.max_input_chars_per_word) return push_unk(sink);
    }
    // A sub-word holds one byte at least.
    if (!sink.make_room(n)) return interrupted_error();
    // Sub-words are collected first: a word with an uncovered part becomes one unknown token.
    // Without token strings (ids only) a sub-word's id goes straight onto the list.
    std::vector<uint32_t>& ids = *sink.ids;
    const bool strings = sink.wants_strings();
    const size_t mark = ids.size();
    const size_t mark_tokens = sink.tokens ? sink.tokens->size() : 0;
    size_t start = 0;
    // Only a word longer than a stretch (under a very high character limit) is polled.
    const bool polled = n > kTextBytesPerInterruptPoll;
    TextInterruptPoll poll;
    while (start < n) {
      if (polled && poll.should_stop_at(start)) return interrupted_error();
      const Vocab& table = start == 0 ? vocab_ : continuation_;
      size_t end = std::min(n, start + table.max_len());
      while (end < n && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      uint32_t id = Vocab::kNone;
      while (end > start) {
        id = table.find(word.substr(start, end - start));
        if (id != Vocab::kNone) break;
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      if (id == Vocab::kNone) {
        ids.resize(mark);
        if (sink.tokens) sink.tokens->resize(mark_tokens);
        return push_unk(sink);
      }
      if (!strings) {
        ids.push_back(id);
      } else if (start == 0) {
        sink.put(id, word.substr(0, end));
      } else {
        thread_local std::string continued;  // the token string of a continuation sub-word
        continued.assign(c_.continuing_subword_prefix).append(word.substr(start, end - start));
        sink.put(id, continued);
      }
      start = end;
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.get(token); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  Status push_unk(TokenSink& sink) const {
    if (unk_id_ == Vocab::kNone) return Error::runtime("WordPiece: the unknown token " + c_.unk_token + " is not in the vocabulary");
    sink.push(unk_id_, c_.unk_token);
    return {};
  }

  WordPieceConfig c_;
  Vocab vocab_;
  Vocab continuation_;  // tokens that start with the prefix, keyed without it
  uint32_t unk_id_ = Vocab::kNone;
};

}  // namespace

Status check_vocab_ids(const std::vector<std::pair<std::string, uint32_t>>& vocab) {
  // Real vocabularies number their tokens densely; an id far beyond the vocabulary size would
  // only make the id-to-token table huge.
  const uint64_t limit = uint64_t(vocab.size()) * 4 + 4096;
  for (const auto& [token, id] : vocab)
    if (id >= limit) return Error::value("token id " + std::to_string(id) + " of '" + token + "' is far beyond the vocabulary size");
  return {};
}

Result<ModelPtr> make_wordpiece(WordPieceConfig config) {
  if (auto st = check_vocab_ids(config.vocab); !st.ok()) return st.take_error();
  return ModelPtr(std::make_shared<WordPiece>(std::move(config)));
}

}  // namespace zir::tok
