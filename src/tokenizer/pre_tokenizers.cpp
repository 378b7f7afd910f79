// Pre-tokenizer implementations. Splitting steps only re-cut spans of the same buffer; the
// byte-level and metaspace steps write the rewritten pieces into a fresh buffer. Every loop
// over the pieces or the characters of a piece asks the interruption check by text position.
#include "tokenizer/pre_tokenizers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tokenizer/polled_steps.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// Bytes of the longest character of the byte-level alphabet.
constexpr size_t kMaxAlphabetBytes = 2;
// The loops over the characters of a piece go through it in stretches of this many bytes:
// before each, they ask the interruption check (by position) and make room for what the
// stretch may add, so that the loop over the characters checks neither.
constexpr uint32_t kStretchBytes = 4096;

// The end of the stretch of [i, end) that starts at i.
inline size_t stretch_end(size_t i, size_t end) { return end - i > kStretchBytes ? i + kStretchBytes : end; }

// Appends the non-empty spans of local (relative to a piece starting at base) to out; false when
// the interruption check said stop.
inline bool keep_spans(const std::vector<Span>& local, uint32_t base, std::vector<Span>& out) {
  if (!make_room(out, local.size())) return false;
  return polled_steps(local.size(), [&](size_t k) { return local[k].begin; }, [&](size_t k) {
    if (local[k].end > local[k].begin) out.push_back({base + local[k].begin, base + local[k].end});
  });
}

// The first character of text that satisfies pred, looked for within the first stretch: its
// position, or the character boundary where the look stopped (the end of a text without one).
template <class Pred>
size_t first_char_match(std::string_view text, Pred pred) {
  const size_t limit = std::min<size_t>(text.size(), kStretchBytes);
  size_t i = 0;
  while (i < limit) {
    size_t len;
    if (pred(decode_utf8(text, i, len))) return i;
    i += len;
  }
  return i;
}

// Flags every character that satisfies pred as its own match, from the character boundary
// `from` on (no character before it satisfies pred); false when the interruption check said
// stop.
template <class Pred>
bool char_matches(std::string_view text, size_t from, Pred pred, std::vector<Match>& out) {
  out.clear();
  TextInterruptPoll poll;
  uint32_t last = 0;
  for (size_t i = from, stop = from; i < text.size();) {
    // A character adds two matches at most, and the end one more.
    if (i >= stop) {
      stop = stretch_end(i, text.size());
      if (poll.should_stop_at(i) || !make_room(out, 2 * (stop - i) + 1)) return false;
    }
    size_t len;
    char32_t c = decode_utf8(text, i, len);
    if (pred(c)) {
      if (last < i) out.push_back({last, uint32_t(i), false});
      out.push_back({uint32_t(i), uint32_t(i + len), true});
      last = uint32_t(i + len);
    }
    i += len;
  }
  if (last < text.size()) out.push_back({last, uint32_t(text.size()), false});
  return true;
}

// The split of one piece: its matches turned into kept spans, appended to out; false when the
// interruption check said stop.
inline bool split_piece(const std::vector<Match>& matches, SplitBehavior behavior, uint32_t base, std::vector<Span>& local,
                 std::vector<Span>& out) {
  return apply_split_behavior(matches, behavior, local) && keep_spans(local, base, out);
}

// A step that splits each piece by a character predicate.
template <class Pred>
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    sc.spans.clear();
    TextInterruptPoll poll;
    for (const auto& p : ps.spans) {
      if (poll.should_stop_at(p.begin)) return interrupted_error();
      std::string_view text = std::string_view(ps.buf->s).substr(p.begin, p.end - p.begin);
      // A piece without a character to split at stays whole, whatever the behavior: most pieces
      // are short, and are looked at once without writing matches.
      const size_t first = first_char_match(text, pred_);
      if (first == text.size()) {
        if (p.end > p.begin) {
          if (!make_room(sc.spans)) return interrupted_error();
          sc.spans.push_back(p);
        }
        continue;
      }
      if (!char_matches(text, first, pred_, sc.matches)) return interrupted_error();
      if (!split_piece(sc.matches, behavior_, p.begin, sc.local, sc.spans)) return interrupted_error();
    }
    std::swap(ps.spans, sc.spans);
    return {};
  }

 private:
  Pred pred_;
  SplitBehavior behavior_;
};

template <class Pred>
PreTokenizerPtr make_char_split(Pred pred, SplitBehavior behavior) {
  return std::make_shared<CharSplit<Pred>>(pred, behavior);
}

// White space removed and every punctuation character isolated, in one scan.
class BertPreTokenizer final : public PreTokenizer {
 public:
  BertPreTokenizer() {
    for (int b = 0; b < 128; ++b)
      ascii_[b] = is_whitespace(char32_t(b)) ? 1 : is_punctuation(char32_t(b)) ? 2 : 0;
  }
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    sc.spans.clear();
    const std::string& s = ps.buf->s;
    TextInterruptPoll poll;
    for (const auto& p : ps.spans) {
      uint32_t word = p.begin;
      for (uint32_t i = p.begin, stop = p.begin; i < p.end;) {
        // A character adds two pieces at most, and the span's end one more.
        if (i >= stop) {
          stop = uint32_t(stretch_end(i, p.end));
          if (poll.should_stop_at(i) || !make_room(sc.spans, 2 * (stop - i) + 1)) return interrupted_error();
        }
        unsigned char b = static_cast<unsigned char>(s[i]);
        int kind;
        uint32_t len;
        if (b < 0x80) {
          kind = ascii_[b];
          len = 1;
        } else {
          size_t l;
          char32_t c = decode_utf8(s, i, l);
          len = uint32_t(l);
          kind = is_whitespace(c) ? 1 : is_punctuation(c) ? 2 : 0;
        }
        if (kind != 0) {
          if (word < i) sc.spans.push_back({word, i});
          if (kind == 2) sc.spans.push_back({i, i + len});
          word = i + len;
        }
        i += len;
      }
      if (word < p.end) sc.spans.push_back({word, p.end});
    }
    std::swap(ps.spans, sc.spans);
    return {};
  }

 private:
  std::array<uint8_t, 128> ascii_{};
};

// Split by a pattern, with a behavior for the delimiters.
class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(std::shared_ptr<const Pattern> pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    sc.spans.clear();
    TextInterruptPoll poll;
    for (const auto& p : ps.spans) {
      if (poll.should_stop_at(p.begin)) return interrupted_error();
      std::string_view text = std::string_view(ps.buf->s).substr(p.begin, p.end - p.begin);
      if (auto st = pattern_->find_matches(text, sc.matches, invert_); !st.ok()) return st;
      if (!split_piece(sc.matches, behavior_, p.begin, sc.local, sc.spans)) return interrupted_error();
    }
    std::swap(ps.spans, sc.spans);
    return {};
  }

 private:
  std::shared_ptr<const Pattern> pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

const std::array<std::string, 256>& byte_level_alphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      append_utf8(t[size_t(b)], printable ? char32_t(b) : next++);
    }
    return t;
  }();
  return table;
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::shared_ptr<const Pattern> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    const auto& alphabet = byte_level_alphabet();
    TextBuf& dst = sc.other(ps);
    TextBuf& piece = sc.piece;
    piece.track = ps.buf->track;
    sc.spans.clear();
    TextInterruptPoll poll;
    for (const auto& p : ps.spans) {
      if (poll.should_stop_at(p.begin)) return interrupted_error();
      piece.clear();
      std::string_view text = std::string_view(ps.buf->s).substr(p.begin, p.end - p.begin);
      if (!piece.make_room(text.size() + 1)) return interrupted_error();  // empty: nothing moves
      if (add_prefix_space_ && (text.empty() || text[0] != ' ')) piece.push(' ', ps.buf->orig_at(p.begin));
      if (!append_span(piece, *ps.buf, p)) return interrupted_error();
      sc.local.clear();
      if (regex_) {
        if (auto st = regex_->find_matches(piece.s, sc.matches); !st.ok()) return st;
        if (!apply_split_behavior(sc.matches, SplitBehavior::Isolated, sc.local)) return interrupted_error();
      } else {
        sc.local.push_back({0, uint32_t(piece.s.size())});
      }
      // One span per sub-piece at most; room in dst is made for a stretch of the piece at a time
      // (the sub-pieces lie in order in it).
      if (!make_room(sc.spans, sc.local.size())) return interrupted_error();
      TextInterruptPoll piece_poll;
      uint32_t stop = 0;
      for (const auto& sub : sc.local) {
        if (sub.end <= sub.begin) continue;
        uint32_t begin = uint32_t(dst.s.size());
        for (uint32_t i = sub.begin; i < sub.end; ++i) {
          if (i >= stop) {
            stop = uint32_t(stretch_end(i, piece.s.size()));
            if (piece_poll.should_stop_at(i) || !dst.make_room(kMaxAlphabetBytes * (stop - i)))
              return interrupted_error();
          }
          dst.append(alphabet[static_cast<unsigned char>(piece.s[i])], piece.orig_at(i));
        }
        sc.spans.push_back({begin, uint32_t(dst.s.size())});
      }
    }
    ps.buf = &dst;
    std::swap(ps.spans, sc.spans);
    return {};
  }

 private:
  bool add_prefix_space_;
  std::shared_ptr<const Pattern> regex_;  // null when use_regex is off
};

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split) : scheme_(scheme), split_(split) {
    append_utf8(rep_, replacement);
  }
  bool needs_offsets() const override { return scheme_ == PrependScheme::First; }
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    TextBuf& dst = sc.other(ps);
    sc.spans.clear();
    const std::string& s = ps.buf->s;
    TextInterruptPoll poll, split_poll;
    for (const auto& p : ps.spans) {
      if (poll.should_stop_at(p.begin)) return interrupted_error();
      uint32_t begin = uint32_t(dst.s.size());
      std::string_view text = std::string_view(s).substr(p.begin, p.end - p.begin);
      bool starts_with_rep = text.substr(0, 1) == " " || text.substr(0, rep_.size()) == rep_;
      bool prepend = false;
      if (!starts_with_rep) {
        if (scheme_ == PrependScheme::Always) prepend = true;
        else if (scheme_ == PrependScheme::First) prepend = ps.buf->orig_at(p.begin) == 0;
      }
      // The prepended replacement, and one per byte at most.
      if (!dst.make_room(rep_.size())) return interrupted_error();
      if (prepend) dst.append(rep_, ps.buf->orig_at(p.begin));
      for (uint32_t i = p.begin; i < p.end;) {
        const uint32_t stop = uint32_t(stretch_end(i, p.end));
        if (poll.should_stop_at(i) || !dst.make_room(rep_.size() * (stop - i))) return interrupted_error();
        for (; i < stop; ++i) {
          if (s[i] == ' ') dst.append(rep_, ps.buf->orig_at(i));
          else dst.push(s[i], ps.buf->orig_at(i));
        }
      }
      uint32_t end = uint32_t(dst.s.size());
      if (!make_room(sc.spans)) return interrupted_error();
      if (!split_) {
        if (end > begin) sc.spans.push_back({begin, end});
        continue;
      }
      // Each replacement character starts a new piece (merged with what follows it).
      uint32_t start = begin;
      for (uint32_t i = begin; i < end;) {
        // A character adds one piece at most, and the end one more.
        const uint32_t stop = uint32_t(stretch_end(i, end));
        if (split_poll.should_stop_at(i) || !make_room(sc.spans, stop - i + 1)) return interrupted_error();
        while (i < stop) {
          if (dst.s.compare(i, rep_.size(), rep_) == 0) {
            if (i > start) sc.spans.push_back({start, i});
            start = i;
            i += uint32_t(rep_.size());
          } else {
            i += uint32_t(utf8_len(static_cast<unsigned char>(dst.s[i])));
          }
        }
      }
      if (end > start) sc.spans.push_back({start, end});
    }
    ps.buf = &dst;
    std::swap(ps.spans, sc.spans);
    return {};
  }

 private:
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(std::vector<PreTokenizerPtr> steps) : steps_(std::move(steps)) {}
  bool needs_offsets() const override {
    for (const auto& s : steps_)
      if (s->needs_offsets()) return true;
    return false;
  }
  Status pre_tokenize(PieceSet& ps, PreTokScratch& sc) const override {
    for (const auto& step : steps_)
      if (auto st = step->pre_tokenize(ps, sc); !st.ok()) return st;
    return {};
  }

 private:
  std::vector<PreTokenizerPtr> steps_;
};

}  // namespace

const std::string& byte_level_char(unsigned char b) { return byte_level_alphabet()[b]; }

PreTokenizerPtr make_bert_pre_tokenizer() { return std::make_shared<BertPreTokenizer>(); }

PreTokenizerPtr make_whitespace() {
  // Keeps runs of word characters and runs of other non-space characters. Word characters are
  // Alphabetic, marks, decimal digits, connector punctuation and the join controls; the Latin-1
  // superscript digits and vulgar fractions, which Oniguruma's \w takes in, are left out.
  static const std::shared_ptr<const Pattern> words = [] {
    auto r = Pattern::regex(
        "[\\w\\x{200C}\\x{200D}&&[^\\x{B2}\\x{B3}\\x{B9}\\x{BC}-\\x{BE}]]+"
        "|[[^\\w\\s\\x{200C}\\x{200D}]\\x{B2}\\x{B3}\\x{B9}\\x{BC}-\\x{BE}]+");
    return r.ok() ? *r : nullptr;
  }();
  if (!words) return nullptr;
  return std::make_shared<PatternSplit>(words, SplitBehavior::Removed, true);
}

PreTokenizerPtr make_whitespace_split() {
  return make_char_split([](char32_t c) { return is_whitespace(c); }, SplitBehavior::Removed);
}

PreTokenizerPtr make_punctuation(SplitBehavior behavior) {
  return make_char_split([](char32_t c) { return is_punctuation(c); }, behavior);
}

PreTokenizerPtr make_digits(bool individual_digits) {
  return make_char_split([](char32_t c) { return is_numeric(c); },
                         individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
}

PreTokenizerPtr make_split(std::shared_ptr<const Pattern> pattern, SplitBehavior behavior, bool invert) {
  return std::make_shared<PatternSplit>(std::move(pattern), behavior, invert);
}

Result<PreTokenizerPtr> make_byte_level(bool add_prefix_space, bool use_regex) {
  std::shared_ptr<const Pattern> regex;
  if (use_regex) {
    static const auto gpt_words =
        Pattern::regex("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
    if (!gpt_words.ok()) return gpt_words.error();
    regex = *gpt_words;
  }
  return PreTokenizerPtr(std::make_shared<ByteLevel>(add_prefix_space, std::move(regex)));
}

PreTokenizerPtr make_metaspace(char32_t replacement, PrependScheme scheme, bool split) {
  return std::make_shared<Metaspace>(replacement, scheme, split);
}

PreTokenizerPtr make_pre_tokenizer_sequence(std::vector<PreTokenizerPtr> steps) {
  return std::make_shared<PreTokenizerSequence>(std::move(steps));
}

}  // namespace zir::tok
