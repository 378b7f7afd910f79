// Added tokens: strings that are cut out of the text before (or, for normalized ones, right
// after) normalization and become one token each. Matching is leftmost-longest; single_word,
// lstrip and rstrip then adjust or drop each match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"

namespace zir::tok {

struct AddedToken {
  std::string content;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A cut of a text: either plain text [begin, end) or the added token with that id, whose token
// string is the matched text (stripped white space included).
struct Segment {
  uint32_t begin;
  uint32_t end;
  uint32_t token;  // Vocab::kNone for plain text
};

// Leftmost-longest matcher over one set of added tokens.
class AddedMatcher {
 public:
  void add(std::string_view pattern, uint32_t id, const AddedToken* token);
  bool empty() const { return ids_.empty(); }
  // Cuts text into plain segments and token segments (empty plain segments are omitted).
  // Stops with the interrupted error when the interruption check says so.
  Status split(std::string_view text, std::vector<Segment>& out) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> next;
    int32_t pattern = -1;
  };
  std::vector<Node> nodes_{1};
  bool first_byte_[256] = {};
  std::vector<uint32_t> ids_;
  std::vector<AddedToken> flags_;
  friend class AddedVocabulary;
};

class AddedVocabulary {
 public:
  // Registers the tokens of a description in order, giving each the id the model has for its
  // content, or the next free id past the model's vocabulary.
  Status build(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  const AddedMatcher& raw() const { return raw_; }
  const AddedMatcher& normalized() const { return normalized_; }
  std::optional<uint32_t> token_to_id(std::string_view content) const;
  // Added contents that the model's vocabulary lacks.
  size_t extra_count() const { return extra_; }

 private:
  std::vector<std::pair<std::string, uint32_t>> map_;  // content -> id, in insertion order
  AddedMatcher raw_;
  AddedMatcher normalized_;
  size_t extra_ = 0;
};

}  // namespace zir::tok
