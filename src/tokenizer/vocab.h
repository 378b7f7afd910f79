// Token vocabulary: token string <-> id. Lookups take a string_view and never allocate; the
// strings live in one arena and the table is open-addressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_hash.h"

namespace zir::tok {

// Vocabulary hash: the engine's byte hash under a fixed seed (lookups only; no iteration order
// depends on it).
inline uint64_t vocab_hash(std::string_view s) {
  constexpr uint64_t kVocabHashSeed = 0;
  return hash_detail::hash_bytes(s.data(), s.size(), kVocabHashSeed);
}

class Vocab {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // Adds or replaces the id of token (a later entry for the same string wins).
  void set(std::string_view token, uint32_t id);
  uint32_t find(std::string_view token) const {
    if (slots_.empty()) return kNone;
    uint64_t h = vocab_hash(token);
    uint32_t tag = uint32_t(h >> 32) | 1u;
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      const Slot& sl = slots_[i];
      if (sl.tag == 0) return kNone;
      if (sl.tag == tag) {
        const Entry& e = entries_[sl.entry];
        if (e.len == token.size() && arena_.compare(e.offset, e.len, token) == 0) return e.id;
      }
    }
  }
  std::optional<uint32_t> get(std::string_view token) const {
    uint32_t id = find(token);
    return id == kNone ? std::nullopt : std::optional<uint32_t>(id);
  }
  size_t size() const { return entries_.size(); }
  // Longest token in bytes.
  size_t max_len() const { return max_len_; }

 private:
  struct Entry {
    uint32_t offset, len, id;
  };
  struct Slot {
    uint32_t tag = 0;  // 0: empty
    uint32_t entry = 0;
  };
  void grow();

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  size_t max_len_ = 0;
};

// id -> token string, for the token strings of an encoding.
class ReverseVocab {
 public:
  void set(uint32_t id, std::string_view token);
  std::string_view get(uint32_t id) const {
    if (id >= offsets_.size() || offsets_[id].second == kAbsent) return {};
    return std::string_view(arena_).substr(offsets_[id].first, offsets_[id].second);
  }
  bool has(uint32_t id) const { return id < offsets_.size() && offsets_[id].second != kAbsent; }

 private:
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
  std::string arena_;
  std::vector<std::pair<uint32_t, uint32_t>> offsets_;
};

}  // namespace zir::tok
