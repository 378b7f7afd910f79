// FlatStringMap: a string-keyed hash map kept as one list of (key, value) entries in insertion
// order plus an open-addressing table of entry numbers with 32-bit hash tags; FlatStringSet, the
// same over bare strings. Indexing looks up every distinct word of a document in the word index;
// with the hash computed by the caller, the table slots can be prefetched for all words of a
// document before any is resolved, which hides most of the cache misses that a node-based map
// pays one after another.
// Entries never move except when the list grows; references to values are valid until the next
// insertion (reserve first to keep them). Entries are never removed one by one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "common/seeded_hash.h"

namespace zir {

// The table shared by FlatStringMap and FlatStringSet: entries of type Entry in insertion order,
// each with a string key that KeyOf reads.
template <class Entry, class KeyOf>
class FlatStringTable {
 public:
  using value_type = Entry;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  uint64_t hash(std::string_view key) const { return hash_detail::hash_bytes(key.data(), key.size(), seed_); }
  // Brings the table slot of a hash into the cache ahead of a lookup.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  // Brings the entry that the hash's home slot names into the cache (after prefetch).
  void prefetch_entry(uint64_t h) const {
    if (slots_.empty()) return;
    const Slot slot = slots_[h & (slots_.size() - 1)];
    if (slot.entry != 0) __builtin_prefetch(&entries_[slot.entry - 1]);
  }

  const_iterator find(std::string_view key) const { return find_hashed(key, hash(key)); }
  iterator find(std::string_view key) { return find_hashed(key, hash(key)); }
  const_iterator find_hashed(std::string_view key, uint64_t h) const {
    const int64_t at = locate(key, h);
    return at < 0 ? entries_.end() : entries_.begin() + at;
  }
  iterator find_hashed(std::string_view key, uint64_t h) {
    const int64_t at = locate(key, h);
    return at < 0 ? entries_.end() : entries_.begin() + at;
  }
  size_t count(std::string_view key) const { return locate(key, hash(key)) < 0 ? 0 : 1; }
  bool contains(std::string_view key) const { return locate(key, hash(key)) >= 0; }

  // Entries the table takes before its slots grow.
  size_t room() const { return slots_.size() / 2; }
  // Room for n entries without moving the entry list (it still grows geometrically).
  void reserve(size_t n) {
    if (n > entries_.capacity()) entries_.reserve(std::max(n, entries_.capacity() * 2));
    if (n * 2 > slots_.size()) rehash(n);
  }
  // reserve(n) in steps, asking `stop()` between them (a few milliseconds apart): the larger entry
  // list and slot table are built beside the live ones and swapped in at the end. False, with the
  // table unchanged, when stop() said so; then `drop` takes the unused room (to free it
  // elsewhere).
  template <class Stop, class Drop>
  bool reserve_in_steps(size_t n, Stop&& stop, Drop&& drop) {
    constexpr size_t kStep = size_t{1} << 16;
    std::vector<Entry> entries;
    // Stopped: the entries moved so far go back where they were; so they do when stop() throws.
    auto give_up = [&] {
      for (size_t i = 0; i < entries.size(); ++i) entries_[i] = std::move(entries[i]);
      drop(std::move(entries));
      return false;
    };
    auto stopped = [&] {
      try {
        return stop();
      } catch (...) {
        give_up();
        throw;
      }
    };
    // Both new lists are allocated before the first entry moves: after that only stop() can throw.
    std::vector<Slot> slots;
    if (n * 2 > slots_.size()) {
      size_t capacity = slots_.empty() ? 16 : slots_.size();
      while (n * 2 > capacity) capacity *= 2;
      slots.assign(capacity, Slot{});
    }
    if (n > entries_.capacity()) {
      entries.reserve(std::max(n, entries_.capacity() * 2));
      for (size_t from = 0; from < entries_.size(); from += kStep) {
        if (stopped()) return give_up();
        const size_t to = std::min(entries_.size(), from + kStep);
        for (size_t i = from; i < to; ++i) entries.push_back(std::move(entries_[i]));
      }
    }
    if (!slots.empty()) {
      const std::vector<Entry>& listed = entries.capacity() > 0 ? entries : entries_;
      for (size_t from = 0; from < listed.size(); from += kStep) {
        if (stopped()) return give_up();
        const size_t to = std::min(listed.size(), from + kStep);
        for (size_t i = from; i < to; ++i) place_in(slots, static_cast<uint32_t>(i), hash(KeyOf{}(listed[i])));
      }
    }
    if (entries.capacity() > 0) {
      entries_.swap(entries);
      drop(std::move(entries));  // moved-from entries
    }
    if (!slots.empty()) slots_.swap(slots);
    return true;
  }
  // Removes the entries from number n on (the last ones added), handing each to take(Entry&&)
  // in entry order before it is dropped. The table is then as it was before they came: each of
  // them took a slot that was the free end of its probe run, after every entry below n had taken
  // its own (a rehash places entries in order too). No allocation.
  template <class Take>
  void truncate(size_t n, Take&& take) noexcept {
    if (n >= entries_.size()) return;
    const size_t removed = entries_.size() - n;
    if (removed * 16 >= slots_.size()) {
      // Many entries: one pass over the slots.
      for (Slot& slot : slots_) {
        if (slot.entry > n) slot = Slot{};
      }
    } else {
      // A few: each slot is found from its key, the last entry first.
      const size_t mask = slots_.size() - 1;
      for (size_t e = entries_.size(); e-- > n;) {
        size_t s = hash(KeyOf{}(entries_[e])) & mask;
        while (slots_[s].entry != e + 1) s = (s + 1) & mask;
        slots_[s] = Slot{};
      }
    }
    for (size_t e = n; e < entries_.size(); ++e) take(std::move(entries_[e]));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.end());
  }
  // Empties the table, keeping its memory for reuse.
  void clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }

 protected:
  // The entry of the key, made by make() when missing; true when added.
  template <class Make>
  std::pair<iterator, bool> emplace_hashed(std::string_view key, uint64_t h, Make&& make) {
    const int64_t at = locate(key, h);
    if (at >= 0) return {entries_.begin() + at, false};
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    make(entries_);
    place(static_cast<uint32_t>(entries_.size() - 1), h);
    return {entries_.end() - 1, true};
  }
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  struct Slot {
    uint32_t tag = 0;    // upper half of the key's hash
    uint32_t entry = 0;  // entry number + 1; 0 marks a free slot
  };

  int64_t locate(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot slot = slots_[s];
      if (slot.entry == 0) return -1;
      if (slot.tag == tag && KeyOf{}(entries_[slot.entry - 1]) == key) return slot.entry - 1;
    }
  }

  void place(uint32_t entry, uint64_t h) { place_in(slots_, entry, h); }
  static void place_in(std::vector<Slot>& slots, uint32_t entry, uint64_t h) {
    const size_t mask = slots.size() - 1;
    size_t s = h & mask;
    while (slots[s].entry != 0) s = (s + 1) & mask;
    slots[s] = Slot{static_cast<uint32_t>(h >> 32), entry + 1};
  }

  void grow() { rehash(entries_.size() + 1); }

  // Sizes the table for n entries at a load of at most one half.
  void rehash(size_t n) {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (n * 2 > capacity) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (size_t i = 0; i < entries_.size(); ++i) place(static_cast<uint32_t>(i), hash(KeyOf{}(entries_[i])));
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // size is zero or a power of two
  uint64_t seed_ = next_hash_seed();
};

namespace flat_detail {
struct FirstOf {
  template <class P>
  const std::string& operator()(const P& entry) const { return entry.first; }
};
struct Itself {
  const std::string& operator()(const std::string& entry) const { return entry; }
};
}  // namespace flat_detail

template <class V>
class FlatStringMap : public FlatStringTable<std::pair<std::string, V>, flat_detail::FirstOf> {
  using Base = FlatStringTable<std::pair<std::string, V>, flat_detail::FirstOf>;

 public:
  using key_type = std::string;
  using mapped_type = V;
  using typename Base::iterator;

  const V& at(std::string_view key) const {
    auto it = this->find(key);
    if (it == this->end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }

  // The entry of the key, added with a default value when missing; true when added.
  std::pair<iterator, bool> try_emplace(std::string_view key) { return try_emplace_hashed(key, this->hash(key)); }
  std::pair<iterator, bool> try_emplace_hashed(std::string_view key, uint64_t h) {
    return this->emplace_hashed(key, h, [&](auto& entries) {
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    });
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }
  // Adds an entry for a key that is not in the map, moving key and value in: no allocation once
  // reserve() made room for it.
  void insert_new(std::string&& key, V&& value) {
    const uint64_t h = this->hash(key);
    this->emplace_hashed(key, h, [&](auto& entries) { entries.emplace_back(std::move(key), std::move(value)); });
  }
};

// A set of strings that numbers them in insertion order: the entry number of a string is its
// position, and the strings are reachable by number (see at).
class FlatStringSet : public FlatStringTable<std::string, flat_detail::Itself> {
 public:
  // The string's entry, added when missing; true when added.
  std::pair<iterator, bool> insert(std::string_view key) {
    return emplace_hashed(key, hash(key), [&](auto& entries) { entries.emplace_back(key); });
  }
  const std::string& at(size_t number) const { return entries()[number]; }
};

}  // namespace zir
