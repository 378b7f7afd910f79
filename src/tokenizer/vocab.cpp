// Open-addressed vocabulary tables.
#include "tokenizer/vocab.h"

namespace zir::tok {

// Capacity starts at 64 and doubles, staying a power of two so the mask works. Every entry is
// rehashed from the arena into fresh slots with linear probing.
void Vocab::grow() {
  size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> fresh(cap);
  size_t mask = cap - 1;
  for (uint32_t k = 0; k < entries_.size(); ++k) {
    const Entry& e = entries_[k];
    uint64_t h = vocab_hash(std::string_view(arena_).substr(e.offset, e.len));
    size_t i = size_t(h) & mask;
    while (fresh[i].tag != 0) i = (i + 1) & mask;
    // The tag is the hash's high half with its low bit forced on, so a tag is never 0, the empty
    // marker.
    fresh[i] = {uint32_t(h >> 32) | 1u, k};
  }
  slots_.swap(fresh);
}

// An existing string only gets its id replaced; its bytes stay in the arena and the entry count
// does not change.
void Vocab::set(std::string_view token, uint32_t id) {
  if (!slots_.empty()) {
    uint64_t h = vocab_hash(token);
    uint32_t tag = uint32_t(h >> 32) | 1u;
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      Slot& sl = slots_[i];
      if (sl.tag == 0) break;
      if (sl.tag == tag) {
        Entry& e = entries_[sl.entry];
        if (e.len == token.size() && arena_.compare(e.offset, e.len, token) == 0) {
          e.id = id;
          return;
        }
      }
    }
  }
  // Keeps at most half the slots full: with 32 entries in 64 slots, adding a 33rd gives 66 > 64
  // and grows to 128. This guarantees that the probing loops always meet an empty slot.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  Entry e{uint32_t(arena_.size()), uint32_t(token.size()), id};
  arena_.append(token);
  entries_.push_back(e);
  if (token.size() > max_len_) max_len_ = token.size();
  uint64_t h = vocab_hash(token);
  size_t mask = slots_.size() - 1;
  size_t i = size_t(h) & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = {uint32_t(h >> 32) | 1u, uint32_t(entries_.size() - 1)};
}

void ReverseVocab::set(uint32_t id, std::string_view token) {
  // Ids skipped over get length kAbsent, so has and get treat them as missing. Setting an id again
  // appends a new copy and leaves the old bytes in the arena.
  if (id >= offsets_.size()) offsets_.resize(size_t(id) + 1, {0, kAbsent});
  offsets_[id] = {uint32_t(arena_.size()), uint32_t(token.size())};
  arena_.append(token);
}

}  // namespace zir::tok
