// Working text of the pipeline: a UTF-8 string and, only when some step needs to know where a
// piece began in the caller's text, the original start offset of every byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
};

// A piece of a TextBuf: bytes [begin, end).
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
};

}  // namespace zir::tok
