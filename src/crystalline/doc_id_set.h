// DocIdSet: the set of documents under one word of the word index, held as the index's dense
// document numbers (see CrystallineIndex::doc_name). Indexing adds one number to the sets of
// every distinct word of a document, so this is the hottest container of indexing: numbers are
// kept in one contiguous list (iteration follows insertion) with an open-addressing table of
// positions for membership. Nothing is allocated per number, and numbers are never removed one
// by one. A document indexed for the first time cannot be in any set yet, so it is appended with
// insert_new, which leaves the table alone; the table catches up with the appended numbers on
// the next checked insert, and lookups scan the numbers it does not cover yet.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/seeded_hash.h"

namespace zir {

class DocIdSet {
 public:
  using value_type = uint32_t;
  using const_iterator = std::vector<uint32_t>::const_iterator;
  using iterator = const_iterator;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  uint32_t operator[](size_t i) const { return items_[i]; }

  size_t count(uint32_t doc) const { return position(doc) < 0 ? 0 : 1; }
  bool contains(uint32_t doc) const { return position(doc) >= 0; }

  // Adds the number unless present; true when it was added.
  bool insert(uint32_t doc);
  // Brings the end of the list into the cache ahead of an insertion.
  void prefetch_tail() const { __builtin_prefetch(items_.data() + items_.size()); }
  // Adds a number that the caller knows is not in the set.
  void insert_new(uint32_t doc) { items_.push_back(doc); }
  void clear() {
    items_.clear();
    slots_.clear();
    placed_ = 0;
  }

 private:
  // Sets up to this size are searched linearly and carry no table.
  static constexpr size_t kLinearLimit = 8;

  int64_t position(uint32_t doc) const;
  // Places every number that the table does not cover yet, growing it as needed.
  void catch_up();
  void rebuild_slots(size_t capacity);
  void place(uint32_t item);

  size_t hash(uint32_t doc) const { return hash_detail::mix(doc ^ seed_, hash_detail::kP2); }

  std::vector<uint32_t> items_;
  std::vector<uint32_t> slots_;  // item position + 1; 0 marks a free slot; size is a power of two
  size_t placed_ = 0;            // items_[0, placed_) are in slots_ (all of them lie there or none)
  uint64_t seed_ = next_hash_seed();
};

inline int64_t DocIdSet::position(uint32_t doc) const {
  size_t tail = 0;  // first number not covered by the table
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash(doc) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots_[s];
      if (v == 0) break;
      if (items_[v - 1] == doc) return static_cast<int64_t>(v - 1);
    }
    tail = placed_;
  }
  for (size_t i = tail; i < items_.size(); ++i)
    if (items_[i] == doc) return static_cast<int64_t>(i);
  return -1;
}

inline bool DocIdSet::insert(uint32_t doc) {
  catch_up();
  if (position(doc) >= 0) return false;
  items_.push_back(doc);
  catch_up();
  return true;
}

inline void DocIdSet::catch_up() {
  if (items_.size() <= kLinearLimit || placed_ == items_.size()) return;
  if (slots_.empty() || items_.size() * 2 > slots_.size()) {
    size_t capacity = slots_.empty() ? 32 : slots_.size();
    while (items_.size() * 2 > capacity) capacity *= 2;
    rebuild_slots(capacity);
    return;
  }
  for (; placed_ < items_.size(); ++placed_) place(static_cast<uint32_t>(placed_));
}

inline void DocIdSet::place(uint32_t item) {
  const size_t mask = slots_.size() - 1;
  size_t s = hash(items_[item]) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = item + 1;
}

inline void DocIdSet::rebuild_slots(size_t capacity) {
  slots_.assign(capacity, 0);
  for (size_t i = 0; i < items_.size(); ++i) place(static_cast<uint32_t>(i));
  placed_ = items_.size();
}

}  // namespace zir
