// Where a model writes the tokens of an encoding: the id list and, when the caller wants them,
// the token strings. A whole book's encoding holds millions of tokens: the lists grow in
// stretches with questions to the interruption check (see growth.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/growth.h"

namespace zir::tok {

// Accepts or refuses a token by its token string.
using TokenFilter = bool (*)(std::string_view token);

struct TokenSink {
  std::vector<uint32_t>* ids = nullptr;
  std::vector<std::string>* tokens = nullptr;  // null when the caller wants ids only
  TokenFilter filter = nullptr;                // when set, only the tokens it accepts are kept
  // Set once the check said stop while a list grew: later tokens are dropped, and the caller
  // ends the encoding with the interrupted error.
  bool stopped = false;

  void push(uint32_t id, std::string_view token) {
    if (filter != nullptr && !filter(token)) return;
    if (!has_room() && !grow()) return;
    ids->push_back(id);
    if (tokens) tokens->emplace_back(token);
  }
  // Whether a token string is read at all: a model builds one only then.
  bool wants_strings() const { return tokens != nullptr || filter != nullptr; }

 private:
  bool has_room() const {
    return ids->size() < ids->capacity() && (tokens == nullptr || tokens->size() < tokens->capacity());
  }
  [[gnu::noinline]] bool grow() {
    if (!stopped) stopped = !make_room(*ids) || (tokens != nullptr && !make_room(*tokens));
    return !stopped;
  }
};

}  // namespace zir::tok
