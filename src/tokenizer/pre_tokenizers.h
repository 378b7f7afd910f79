// Pre-tokenizers of a tokenizer.json description: they cut the normalized text of a segment into
// pieces (and some rewrite the pieces, as the byte-level and metaspace steps do). Empty pieces
// are dropped after every step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tokenizer/pattern.h"
#include "tokenizer/text_buffer.h"

namespace zir::tok {

// The current pieces: spans of *buf.
struct PieceSet {
  TextBuf* buf = nullptr;
  std::vector<Span> spans;
};

// Per-thread working space of the pre-tokenizers.
struct PreTokScratch {
  TextBuf bufs[2];
  TextBuf piece;  // one piece being rewritten
  std::vector<Span> spans;
  std::vector<Span> local;
  std::vector<Match> matches;
  // A buffer of bufs that is not the one ps currently points into, cleared, with ps's tracking.
  TextBuf& other(const PieceSet& ps) {
    TextBuf& t = (ps.buf == &bufs[0]) ? bufs[1] : bufs[0];
    t.clear();
    t.track = ps.buf->track;
    t.base = ps.buf->base;
    return t;
  }
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Status pre_tokenize(PieceSet& ps, PreTokScratch& scratch) const = 0;
  // True when some step needs the original offsets of the pieces.
  virtual bool needs_offsets() const { return false; }
};

using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

enum class PrependScheme { Always, First, Never };

PreTokenizerPtr make_bert_pre_tokenizer();
PreTokenizerPtr make_whitespace();
PreTokenizerPtr make_whitespace_split();
PreTokenizerPtr make_punctuation(SplitBehavior behavior);
PreTokenizerPtr make_digits(bool individual_digits);
PreTokenizerPtr make_split(std::shared_ptr<const Pattern> pattern, SplitBehavior behavior, bool invert);
Result<PreTokenizerPtr> make_byte_level(bool add_prefix_space, bool use_regex);
PreTokenizerPtr make_metaspace(char32_t replacement, PrependScheme scheme, bool split);
PreTokenizerPtr make_pre_tokenizer_sequence(std::vector<PreTokenizerPtr> steps);

// The byte-level alphabet: the character standing for each byte, as UTF-8.
const std::string& byte_level_char(unsigned char b);

}  // namespace zir::tok
