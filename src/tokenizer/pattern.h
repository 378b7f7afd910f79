// Patterns that split or rewrite text: a regular expression (Oniguruma) or a literal string,
// with the match-iteration rules of the tokenizer.json format (an empty match right after a
// match is skipped), and the five ways of treating the matched delimiters when splitting. Both
// passes ask the interruption check as they go through a long text and stop with its error; a
// regular-expression search through more than a stretch of text asks it between the start
// positions it tries, which leaves only the search's skipping of impossible start positions
// (about a gigabyte per second) without questions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "tokenizer/text_buffer.h"

namespace zir::tok {

struct Match {
  uint32_t begin;
  uint32_t end;
  bool is_match;
};

class Pattern {
 public:
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  static Result<std::shared_ptr<const Pattern>> regex(std::string_view pattern);
  static std::shared_ptr<const Pattern> literal(std::string text);

  // Consecutive spans covering text, each flagged as a match or not; the empty text gives one
  // empty non-match. With invert, the flags are flipped.
  Status find_matches(std::string_view text, std::vector<Match>& out, bool invert = false) const;

 private:
  Pattern() = default;
  // Next match at or after from; returns false when there is none.
  Result<bool> search(std::string_view text, size_t from, size_t& begin, size_t& end) const;

  void* regex_ = nullptr;    // OnigRegex; null for a literal
  void* counted_ = nullptr;  // the same behind the progress callout; null when that does not compile
  std::string literal_;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Turns flagged spans into the spans that a split keeps, per behavior. Empty spans may remain;
// callers drop them. False when the interruption check said stop.
[[nodiscard]] bool apply_split_behavior(const std::vector<Match>& matches, SplitBehavior behavior, std::vector<Span>& out);

}  // namespace zir::tok
