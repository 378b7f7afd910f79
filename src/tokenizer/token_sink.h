// Where a model writes the tokens of an encoding: the id list and, when the caller wants them,
// the token strings. A whole book's encoding holds millions of tokens: the lists grow in
// stretches with questions to the interruption check (see growth.h). A model makes room for the
// tokens of a word at once and then appends them unchecked.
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

  // Room for n more tokens, made before a model appends the tokens of a word with put(); false
  // (and stopped) when the check said stop while a list grew.
  [[nodiscard]] bool make_room(size_t n) {
    if (ids->capacity() - ids->size() >= n && (tokens == nullptr || tokens->capacity() - tokens->size() >= n))
      return true;
    return grow(n);
  }
  // Appends a token into room made before (an append beyond it still works, growing the list at
  // once).
  void put(uint32_t id, std::string_view token) {
    if (tokens == nullptr && filter == nullptr) ids->push_back(id);
    else put_filtered_or_spelled(id, token);
  }
  // Appends one token, making room for it first; dropped once stopped.
  void push(uint32_t id, std::string_view token) {
    if (make_room(1)) put(id, token);
  }
  // Whether a token string is read at all: a model builds one only then.
  bool wants_strings() const { return tokens != nullptr || filter != nullptr; }

 private:
  [[gnu::noinline]] void put_filtered_or_spelled(uint32_t id, std::string_view token) {
    if (filter != nullptr && !filter(token)) return;
    ids->push_back(id);
    if (tokens) tokens->emplace_back(token);
  }
  [[gnu::noinline]] bool grow(size_t n) {
    if (!stopped) stopped = !tok::make_room(*ids, n) || (tokens != nullptr && !tok::make_room(*tokens, n));
    return !stopped;
  }
};

}  // namespace zir::tok
