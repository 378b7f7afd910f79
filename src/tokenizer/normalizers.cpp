// Normalizer implementations. Per-character normalizers run one pass with an ASCII table; the
// Unicode normal forms go through ICU. Original offsets follow the source character of each
// output byte; inserted text takes the offset of its neighbour. Every pass asks the interruption
// check by text position and stops with its error (the encoding, working text included, is then
// dropped); ICU works on stretches cut where the normal form has a boundary, so that it is asked
// between them.
#include "tokenizer/normalizers.h"

#include <unicode/bytestream.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/interrupt.h"

#include "tokenizer/unicode_forms.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// Room made for the normal form of each input byte before it is written: decomposition,
// lower-casing and the blanks around ideographs rarely give more (a longer output just grows
// the buffer at once).
constexpr size_t kOutputBytesPerInputByte = 4;
// The per-character passes go through their input in stretches of this many bytes: before
// each, they ask the interruption check (by position) and make room in the output for what the
// stretch may become, so that the loop over the characters checks neither.
constexpr size_t kInputStretchBytes = 4096;

// Asks the check and makes room for the stretch of input that starts at i and ends at `stop`
// (set here); false when the check said stop.
bool start_stretch(TextInterruptPoll& poll, size_t i, size_t n, size_t& stop, TextBuf& out) {
  stop = std::min(n, i + kInputStretchBytes);
  return !poll.should_stop_at(i) && out.make_room(kOutputBytesPerInputByte * (stop - i));
}

bool all_ascii(std::string_view s) {
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

// all_ascii, looked at in stretches with a question to the check between them.
Result<bool> all_ascii_or_stop(std::string_view s) {
  TextInterruptPoll poll;
  for (size_t at = 0; at < s.size(); at += kTextBytesPerInterruptPoll) {
    if (poll.should_stop_at(at)) return interrupted_error();
    if (!all_ascii(s.substr(at, kTextBytesPerInterruptPoll))) return false;
  }
  return true;
}

// The first character start at or after `from` before which `form` has a boundary and that
// `cuttable` accepts, or s.size(): text cut there normalizes stretch by stretch as it does whole.
template <class Cuttable>
size_t form_boundary_from(const icu::Normalizer2& form, std::string_view s, size_t from, Cuttable&& cuttable) {
  size_t i = from;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  while (i < s.size()) {
    size_t len;
    const char32_t c = decode_utf8(s, i, len);
    if (form.hasBoundaryBefore(UChar32(c)) && cuttable(c)) return i;
    i += len;
  }
  return s.size();
}

class BertNormalizer final : public Normalizer {
 public:
  explicit BertNormalizer(const BertNormalizerConfig& c) : c_(c) {
    for (int b = 0; b < 128; ++b) {
      int out = b;
      if (c_.clean_text) {
        if (b == 0 || is_control(char32_t(b))) out = -1;
        else if (is_whitespace(char32_t(b))) out = ' ';
      }
      if (out >= 'A' && out <= 'Z' && c_.lowercase) out += 32;
      ascii_[b] = int16_t(out);
    }
  }

  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    tmp.clear();
    tmp.base = buf.base;
    tmp.s.reserve(buf.s.size() + buf.s.size() / 4);
    if (Status st = buf.track ? run<true>(buf, tmp) : run<false>(buf, tmp); !st.ok()) return st;
    std::swap(buf, tmp);
    return {};
  }

 private:
  template <bool Track>
  Status run(const TextBuf& in, TextBuf& out) const {
    const std::string& s = in.s;
    const size_t n = s.size();
    TextInterruptPoll poll;
    size_t stop = 0;
    for (size_t i = 0; i < n;) {
      if (!start_stretch(poll, i, n, stop, out)) return interrupted_error();
      while (i < stop) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
          int16_t o = ascii_[b];
          if (o >= 0) {
            out.s.push_back(char(o));
            if constexpr (Track) out.orig.push_back(in.orig[i]);
          }
          ++i;
          continue;
        }
        if (!Track && c_.strip_accents) {
          // Canonical reordering can swap marks of different characters, so a run of non-ASCII
          // characters is decomposed as a whole (ASCII characters never reorder); a long run in
          // stretches cut before a character that no reordering crosses.
          const size_t j = strip_run_end(s, i);
          if (!out.make_room(kOutputBytesPerInputByte * (j - i))) return interrupted_error();
          strip_run(std::string_view(s).substr(i, j - i), out.s);
          i = j;
          continue;
        }
        size_t len;
        char32_t c = decode_utf8(s, i, len);
        size_t before = out.s.size();
        one_char(c, out.s);
        if constexpr (Track) out.orig.insert(out.orig.end(), out.s.size() - before, in.orig[i]);
        i += len;
      }
    }
    return {};
  }

  // The end of the non-ASCII run that starts at i, or of its first stretch when the run is
  // long: the stretch ends before a character that keeps a decomposition boundary after
  // cleaning (one that cleaning drops would join the marks around it), or where the run ends.
  size_t strip_run_end(std::string_view s, size_t i) const {
    const size_t limit = std::min(s.size(), i + kTextBytesPerInterruptPoll);
    size_t j = i;
    while (j < limit && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j < limit || j == s.size()) return j;
    if (const icu::Normalizer2* nfd = unicode_form(UnicodeFormKind::NFD)) {
      return form_boundary_from(*nfd, s, j, [this](char32_t c) {
        return c < 0x80 || !(c_.clean_text && (c == 0xFFFD || is_control(c)));
      });
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    return j;
  }

  // Cleaning and spacing per character, then decomposition of the whole run, removal of
  // non-spacing marks and lower-casing.
  void strip_run(std::string_view run, std::string& out) const {
    thread_local std::string spaced, decomposed;
    spaced.clear();
    for (size_t k = 0; k < run.size();) {
      size_t len;
      char32_t c = decode_utf8(run, k, len);
      k += len;
      clean_and_space(c, spaced, [](char32_t d, std::string& o) { append_utf8(o, d); });
    }
    decomposed.clear();
    const icu::Normalizer2* nfd = unicode_form(UnicodeFormKind::NFD);
    UErrorCode status = U_ZERO_ERROR;
    if (nfd) {
      icu::StringByteSink<std::string> sink(&decomposed);
      nfd->normalizeUTF8(0, icu::StringPiece(spaced.data(), int32_t(spaced.size())), sink, nullptr, status);
    }
    if (!nfd || U_FAILURE(status)) decomposed = spaced;
    for (size_t k = 0; k < decomposed.size();) {
      size_t len;
      char32_t d = decode_utf8(decomposed, k, len);
      k += len;
      if (is_nonspacing_mark(d)) continue;
      if (c_.lowercase) append_lower(out, d);
      else append_utf8(out, d);
    }
  }

  // Text cleaning (drop controls, white space to a blank) and blanks around CJK ideographs;
  // every character that stays goes through body.
  template <class Body>
  void clean_and_space(char32_t c, std::string& out, Body&& body) const {
    if (c_.clean_text) {
      if (c == 0xFFFD || is_control(c)) return;
      if (is_whitespace(c)) {
        out.push_back(' ');
        return;
      }
    }
    const bool spaced = c_.handle_chinese_chars && is_cjk_ideograph(c);
    if (spaced) out.push_back(' ');
    body(c, out);
    if (spaced) out.push_back(' ');
  }

  void one_char(char32_t c, std::string& out) const {
    // Compatibility ideographs do decompose, so spaced characters go through the rest too.
    clean_and_space(c, out, [this](char32_t d, std::string& o) {
      if (!c_.strip_accents) {
        if (c_.lowercase) append_lower(o, d);
        else append_utf8(o, d);
        return;
      }
      if (!c_.lowercase) {
        append_nfd_without_nonspacing_marks(o, d);
        return;
      }
      thread_local std::string stripped;
      stripped.clear();
      append_nfd_without_nonspacing_marks(stripped, d);
      for (size_t k = 0; k < stripped.size();) {
        size_t len;
        char32_t e = decode_utf8(stripped, k, len);
        append_lower(o, e);
        k += len;
      }
    });
  }

  BertNormalizerConfig c_;
  std::array<int16_t, 128> ascii_{};
};

// Per-character rewrite shared by Lowercase and StripAccents.
template <class F>
Status per_char(TextBuf& buf, TextBuf& tmp, F&& f) {
  tmp.clear();
  tmp.base = buf.base;
  // The room of the last stretch too, so that a text that keeps its length does not grow.
  tmp.s.reserve(buf.s.size() + kOutputBytesPerInputByte * kInputStretchBytes);
  const std::string& s = buf.s;
  TextInterruptPoll poll;
  size_t stop = 0;
  for (size_t i = 0; i < s.size();) {
    if (!start_stretch(poll, i, s.size(), stop, tmp)) return interrupted_error();
    while (i < stop) {
      size_t len;
      char32_t c = decode_utf8(s, i, len);
      size_t before = tmp.s.size();
      f(c, std::string_view(s).substr(i, len), tmp.s);
      if (buf.track) tmp.fill_orig(before, buf.orig[i]);
      i += len;
    }
  }
  std::swap(buf, tmp);
  return {};
}

class Lowercase final : public Normalizer {
 public:
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    if (!buf.track) {
      // ASCII is lowered in place, stretch by stretch; from the first stretch with another
      // character on, the per-character pass takes the whole text (lowering the stretches
      // already done again changes nothing).
      TextInterruptPoll poll;
      bool ascii = true;
      for (size_t at = 0; ascii && at < buf.s.size(); at += kTextBytesPerInterruptPoll) {
        if (poll.should_stop_at(at)) return interrupted_error();
        const size_t end = std::min(buf.s.size(), at + kTextBytesPerInterruptPoll);
        ascii = all_ascii(std::string_view(buf.s).substr(at, end - at));
        if (!ascii) break;
        for (size_t k = at; k < end; ++k)
          if (buf.s[k] >= 'A' && buf.s[k] <= 'Z') buf.s[k] = char(buf.s[k] + 32);
      }
      if (ascii) return {};
    }
    return per_char(buf, tmp, [](char32_t c, std::string_view, std::string& out) { append_lower(out, c); });
  }
};

class StripAccents final : public Normalizer {
 public:
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    auto ascii = all_ascii_or_stop(buf.s);
    if (!ascii.ok()) return ascii.take_error();
    if (*ascii) return {};
    return per_char(buf, tmp, [](char32_t c, std::string_view bytes, std::string& out) {
      if (!is_mark(c)) out.append(bytes);
    });
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    const std::string& s = buf.s;
    size_t begin = 0, end = s.size();
    TextInterruptPoll poll;
    if (left_) {
      while (begin < end) {
        if (poll.should_stop_at(begin)) return interrupted_error();
        size_t len;
        char32_t c = decode_utf8(s, begin, len);
        if (!is_whitespace(c)) break;
        begin += len;
      }
    }
    if (right_) {
      while (end > begin) {
        if (poll.should_stop_at(begin + s.size() - end)) return interrupted_error();
        size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t len;
        char32_t c = decode_utf8(s, k, len);
        if (!is_whitespace(c)) break;
        end = k;
      }
    }
    if (begin == 0 && end == s.size()) return {};
    buf.s.erase(end);
    buf.s.erase(0, begin);
    if (buf.track) {
      buf.orig.erase(buf.orig.begin() + std::ptrdiff_t(end), buf.orig.end());
      buf.orig.erase(buf.orig.begin(), buf.orig.begin() + std::ptrdiff_t(begin));
    }
    (void)tmp;
    return {};
  }

 private:
  bool left_, right_;
};

class UnicodeFormNormalizer final : public Normalizer {
 public:
  explicit UnicodeFormNormalizer(UnicodeForm form) : form_(form) {}
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    auto ascii = all_ascii_or_stop(buf.s);
    if (!ascii.ok()) return ascii.take_error();
    if (*ascii) return {};
    const icu::Normalizer2* n = unicode_form(UnicodeFormKind(int(form_)));
    if (n == nullptr) return Error::runtime("Unicode normalization data unavailable");
    tmp.clear();
    tmp.base = buf.base;
    const std::string_view s = buf.s;
    for (size_t from = 0; from < s.size();) {
      if (from > 0 && interruption_requested()) return interrupted_error();
      const size_t to = form_boundary_from(*n, s, from + kTextBytesPerInterruptPoll, [](char32_t) { return true; });
      if (!tmp.make_room(kOutputBytesPerInputByte * (to - from))) return interrupted_error();
      if (Status st = normalize_stretch(*n, buf, from, to, tmp); !st.ok()) return st;
      from = to;
    }
    std::swap(buf, tmp);
    return {};
  }

 private:
  // Appends the normal form of buf.s[from, to) to out, with the original offsets of its bytes.
  static Status normalize_stretch(const icu::Normalizer2& n, const TextBuf& buf, size_t from, size_t to, TextBuf& out) {
    UErrorCode status = U_ZERO_ERROR;
    const size_t dst_from = out.s.size();
    icu::StringByteSink<std::string> sink(&out.s);
    icu::Edits edits;
    n.normalizeUTF8(0, icu::StringPiece(buf.s.data() + from, int32_t(to - from)), sink, buf.track ? &edits : nullptr,
                    status);
    if (U_FAILURE(status)) return Error::runtime(std::string("Unicode normalization failed: ") + u_errorName(status));
    if (buf.track) {
      out.orig.resize(out.s.size(), buf.base);
      auto it = edits.getFineIterator();
      while (it.next(status)) {
        const size_t src = from + size_t(it.sourceIndex()), dst = dst_from + size_t(it.destinationIndex());
        for (int32_t k = 0; k < it.newLength(); ++k) {
          size_t d = dst + size_t(k);
          if (d >= out.orig.size()) break;
          size_t o = it.hasChange() ? src : src + size_t(k);
          out.orig[d] = o < buf.orig.size() ? buf.orig[o] : buf.base;
        }
      }
    }
    return {};
  }

  UnicodeForm form_;
};

class Replace final : public Normalizer {
 public:
  Replace(std::shared_ptr<const Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    thread_local std::vector<Match> matches;
    if (auto st = pattern_->find_matches(buf.s, matches); !st.ok()) return st;
    tmp.clear();
    tmp.base = buf.base;
    TextInterruptPoll poll;
    for (const auto& m : matches) {
      if (poll.should_stop_at(m.begin)) return interrupted_error();
      if (!m.is_match) {
        if (!append_span(tmp, buf, Span{m.begin, m.end})) return interrupted_error();
        continue;
      }
      if (!tmp.make_room(content_.size())) return interrupted_error();
      // Inserted text takes the offset of the byte just before the end of the match.
      uint32_t o = m.end > 0 ? buf.orig_at(m.end - 1) : buf.base;
      tmp.append(content_, o);
    }
    std::swap(buf, tmp);
    return {};
  }

 private:
  std::shared_ptr<const Pattern> pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    if (buf.s.empty()) return {};
    buf.s.insert(0, prefix_);
    if (buf.track) buf.orig.insert(buf.orig.begin(), prefix_.size(), buf.orig.empty() ? buf.base : buf.orig[0]);
    (void)tmp;
    return {};
  }

 private:
  std::string prefix_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<NormalizerPtr> steps) : steps_(std::move(steps)) {}
  Status normalize(TextBuf& buf, TextBuf& tmp) const override {
    for (const auto& step : steps_)
      if (auto st = step->normalize(buf, tmp); !st.ok()) return st;
    return {};
  }

 private:
  std::vector<NormalizerPtr> steps_;
};

}  // namespace

NormalizerPtr make_bert_normalizer(const BertNormalizerConfig& config) { return std::make_shared<BertNormalizer>(config); }
NormalizerPtr make_lowercase() { return std::make_shared<Lowercase>(); }
NormalizerPtr make_strip(bool left, bool right) { return std::make_shared<Strip>(left, right); }
NormalizerPtr make_strip_accents() { return std::make_shared<StripAccents>(); }
NormalizerPtr make_unicode_form(UnicodeForm form) { return std::make_shared<UnicodeFormNormalizer>(form); }
NormalizerPtr make_replace(std::shared_ptr<const Pattern> pattern, std::string content) {
  return std::make_shared<Replace>(std::move(pattern), std::move(content));
}
NormalizerPtr make_prepend(std::string prefix) { return std::make_shared<Prepend>(std::move(prefix)); }
NormalizerPtr make_sequence(std::vector<NormalizerPtr> steps) { return std::make_shared<SequenceNormalizer>(std::move(steps)); }

}  // namespace zir::tok
