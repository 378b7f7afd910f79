// Working text of the pipeline: a UTF-8 string and, only when some step needs to know where a
// piece began in the caller's text, the original start offset of every byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/growth.h"

namespace zir::tok {

struct TextBuf {
  std::string s;
  std::vector<uint32_t> orig;  // per byte of s: start offset of its source character; empty unless track
  bool track = false;
  uint32_t base = 0;  // original offset of the segment this text came from

  void clear() {
    s.clear();
    orig.clear();
  }
  size_t size() const { return s.size(); }
  // Appends bytes that all stem from the character at original offset o.
  void append(std::string_view bytes, uint32_t o) {
    s.append(bytes);
    if (track) orig.insert(orig.end(), bytes.size(), o);
  }
  void push(char b, uint32_t o) {
    s.push_back(b);
    if (track) orig.push_back(o);
  }
  // Gives the original offsets of everything appended to s since size old_size.
  void fill_orig(size_t old_size, uint32_t o) {
    if (track) orig.insert(orig.end(), s.size() - old_size, o);
  }
  uint32_t orig_at(size_t i) const { return track && i < orig.size() ? orig[i] : 0; }
  // Room for n more bytes (and their offsets), made in stretches (see growth.h); false when the
  // interruption check said stop.
  [[nodiscard]] bool make_room(size_t n) { return tok::make_room(s, n) && (!track || tok::make_room(orig, n)); }
};

// A piece of a TextBuf: bytes [begin, end).
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// Appends the bytes of span of src (with their offsets) to dst, in stretches with a question to
// the interruption check between them; false when it said stop.
[[nodiscard]] inline bool append_span(TextBuf& dst, const TextBuf& src, Span span) {
  if (!dst.make_room(span.end - span.begin)) return false;
  for (uint32_t from = span.begin; from < span.end; from += kTextBytesPerInterruptPoll) {
    if (from > span.begin && interruption_requested()) return false;
    const uint32_t to = span.end - from > kTextBytesPerInterruptPoll ? from + uint32_t(kTextBytesPerInterruptPoll) : span.end;
    dst.s.append(std::string_view(src.s).substr(from, to - from));
    if (dst.track) dst.orig.insert(dst.orig.end(), src.orig.begin() + from, src.orig.begin() + to);
  }
  return true;
}

}  // namespace zir::tok
