// DocIdSet: the set of documents under one word of the word index, held as the index's dense
// document numbers (see CrystallineIndex::doc_name). Indexing adds one number to the sets of
// every distinct word of a document, so this is the hottest container of indexing: numbers are
// kept in one contiguous list (iteration follows insertion) with an open-addressing table of
// positions for membership. Nothing is allocated per number, and numbers are never removed one
// by one. Most words of a real vocabulary occur in one or two documents, so a set is small: 24
// bytes holding up to two numbers in place, the list on the heap beyond that, and the table
// (with its hash seed) allocated only once the set outgrows a linear search. A document indexed for the first time cannot be in any set yet, so it is appended with
// insert_new, which leaves the table alone; the table catches up with the appended numbers on
// the next checked insert, and lookups scan the numbers it does not cover yet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/seeded_hash.h"

namespace zir {

class DocIdSet {
 public:
  using value_type = uint32_t;
  using const_iterator = const uint32_t*;
  using iterator = const_iterator;

  DocIdSet() = default;
  DocIdSet(const DocIdSet& other) { copy_from(other); }
  DocIdSet(DocIdSet&& other) noexcept { take(other); }
  DocIdSet& operator=(const DocIdSet& other) {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  DocIdSet& operator=(DocIdSet&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~DocIdSet() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  uint32_t operator[](size_t i) const { return data()[i]; }

  size_t count(uint32_t doc) const { return position(doc) < 0 ? 0 : 1; }
  bool contains(uint32_t doc) const { return position(doc) >= 0; }

  // Adds the number unless present; true when it was added.
  bool insert(uint32_t doc);
  // Brings the end of the list into the cache ahead of an insertion.
  void prefetch_tail() const { __builtin_prefetch(data() + size_); }
  // Adds a number that the caller knows is not in the set.
  void insert_new(uint32_t doc) {
    if (size_ == capacity_) grow();
    data()[size_++] = doc;
  }
  // Removes the number added last (by insert or insert_new); the set then holds what it held
  // before that number came. No allocation.
  void take_back_last() noexcept {
    --size_;
    if (!table_ || table_->placed <= size_) return;
    // Placed last, its slot was the free end of its probe run: freeing it undoes the placing.
    std::vector<uint32_t>& slots = table_->slots;
    const size_t mask = slots.size() - 1;
    size_t s = hash(data()[size_]) & mask;
    while (slots[s] != size_ + 1) s = (s + 1) & mask;
    slots[s] = 0;
    table_->placed = size_;
  }
  void clear() {
    release();
    size_ = 0;
    capacity_ = kInline;
  }

 private:
  // Numbers held in place of the heap pointer.
  static constexpr uint32_t kInline = sizeof(void*) / sizeof(uint32_t);
  // Sets up to this size are searched linearly and carry no table.
  static constexpr size_t kLinearLimit = 8;

  struct Table {
    std::vector<uint32_t> slots;  // item position + 1; 0 marks a free slot; size is a power of two
    size_t placed = 0;            // items [0, placed) are in slots (all of them lie there or none)
    uint64_t seed = next_hash_seed();
  };

  bool on_heap() const { return capacity_ > kInline; }
  uint32_t* data() { return on_heap() ? heap_ : inline_; }
  const uint32_t* data() const { return on_heap() ? heap_ : inline_; }

  void grow() {
    // Half again as much room (at least two more numbers): less slack than doubling.
    const auto capacity = static_cast<uint32_t>(
        std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(capacity_ + 2ull, capacity_ + capacity_ / 2ull)));
    auto* bigger = new uint32_t[capacity];
    std::memcpy(bigger, data(), size_ * sizeof(uint32_t));
    if (on_heap()) delete[] heap_;
    heap_ = bigger;
    capacity_ = capacity;
  }
  void release() {
    if (on_heap()) delete[] heap_;
    table_.reset();
  }
  void take(DocIdSet& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, sizeof inline_);
    }
    table_ = std::move(other.table_);
    other.size_ = 0;
    other.capacity_ = kInline;
  }
  void copy_from(const DocIdSet& other) {
    size_ = other.size_;
    capacity_ = std::max(kInline, other.size_);
    if (on_heap()) heap_ = new uint32_t[capacity_];
    std::memcpy(data(), other.data(), size_ * sizeof(uint32_t));
    if (other.table_) table_ = std::make_unique<Table>(*other.table_);
  }

  int64_t position(uint32_t doc) const;
  // Places every number that the table does not cover yet, growing it as needed.
  void catch_up();
  void rebuild_slots(size_t capacity);
  void place(uint32_t item);

  size_t hash(uint32_t doc) const { return hash_detail::mix(doc ^ table_->seed, hash_detail::kP2); }

  union {
    uint32_t* heap_;
    uint32_t inline_[kInline] = {};
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  std::unique_ptr<Table> table_;  // none while the set is searched linearly
};

inline int64_t DocIdSet::position(uint32_t doc) const {
  const uint32_t* items = data();
  size_t tail = 0;  // first number not covered by the table
  if (table_ && !table_->slots.empty()) {
    const std::vector<uint32_t>& slots = table_->slots;
    const size_t mask = slots.size() - 1;
    for (size_t s = hash(doc) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots[s];
      if (v == 0) break;
      if (items[v - 1] == doc) return static_cast<int64_t>(v - 1);
    }
    tail = table_->placed;
  }
  for (size_t i = tail; i < size_; ++i)
    if (items[i] == doc) return static_cast<int64_t>(i);
  return -1;
}

inline bool DocIdSet::insert(uint32_t doc) {
  catch_up();
  if (position(doc) >= 0) return false;
  insert_new(doc);
  catch_up();
  return true;
}

inline void DocIdSet::catch_up() {
  if (size_ <= kLinearLimit || (table_ && table_->placed == size_)) return;
  if (!table_) table_ = std::make_unique<Table>();
  std::vector<uint32_t>& slots = table_->slots;
  if (slots.empty() || size_t{size_} * 2 > slots.size()) {
    size_t capacity = slots.empty() ? 32 : slots.size();
    while (size_t{size_} * 2 > capacity) capacity *= 2;
    rebuild_slots(capacity);
    return;
  }
  for (; table_->placed < size_; ++table_->placed) place(static_cast<uint32_t>(table_->placed));
}

inline void DocIdSet::place(uint32_t item) {
  std::vector<uint32_t>& slots = table_->slots;
  const size_t mask = slots.size() - 1;
  size_t s = hash(data()[item]) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = item + 1;
}

inline void DocIdSet::rebuild_slots(size_t capacity) {
  table_->slots.assign(capacity, 0);
  for (uint32_t i = 0; i < size_; ++i) place(i);
  table_->placed = size_;
}

}  // namespace zir
