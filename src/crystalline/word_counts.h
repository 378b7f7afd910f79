// Per-document tables of the crystalline index, kept compact. The document-id registry is a
// list of text positions by document number. Word counts: a document's counts are one
// sorted list of (word number, count) pairs, the word number being the word's entry number in
// the index's word index (entries there are never removed, so numbers stay valid), and the
// table of all documents is keyed by the index's dense document numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace zir {

struct WordCount {
  uint32_t word;   // entry number in CrystallineIndex::inverted_index
  uint32_t count;  // occurrences in the document's current text
};

// The word counts of one document's current text, sorted by word number.
class WordCounts {
 public:
  WordCounts() = default;
  // Takes a list of distinct word numbers with their counts, in any order.
  explicit WordCounts(std::vector<WordCount> items) : items_(std::move(items)) {
    std::sort(items_.begin(), items_.end(), by_word);
  }
  // Takes a list of distinct word numbers already sorted by word (sort_in_steps). No allocation.
  static WordCounts of_sorted(std::vector<WordCount>&& items) noexcept {
    WordCounts out;
    out.items_.swap(items);
    return out;
  }
  // Sorts a list by word in place, in steps of at most `step` items, with `stop()` asked between
  // them; false (the same items, in no particular order) when it said stop.
  template <class Stop>
  static bool sort_in_steps(std::vector<WordCount>& items, size_t step, Stop&& stop) {
    const size_t n = items.size();
    for (size_t from = 0; from < n; from += step) {
      if (from > 0 && stop()) return false;
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(from),
                items.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + step)), by_word);
    }
    // Sorted runs of `width` items merged pairwise, one pair per step.
    for (size_t width = step; width < n; width *= 2) {
      for (size_t from = 0; from + width < n; from += 2 * width) {
        if (stop()) return false;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(from);
        std::inplace_merge(first, first + static_cast<std::ptrdiff_t>(width),
                           items.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + 2 * width)), by_word);
      }
    }
    return true;
  }
  // The same, as a table; nothing when it said stop.
  template <class Stop>
  static std::optional<WordCounts> sorted_in_steps(std::vector<WordCount> items, size_t step, Stop&& stop) {
    if (!sort_in_steps(items, step, stop)) return std::nullopt;
    return of_sorted(std::move(items));
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Occurrences of the word in the document; 0 when it has none.
  uint32_t count_of(uint32_t word) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), word,
                               [](WordCount a, uint32_t w) { return a.word < w; });
    return it != items_.end() && it->word == word ? it->count : 0;
  }
  bool contains(uint32_t word) const { return count_of(word) != 0; }

 private:
  static bool by_word(WordCount a, WordCount b) { return a.word < b.word; }

  std::vector<WordCount> items_;
};

// Document number -> word counts, iterated in the order the documents first got an entry. The
// counts of a document stay at one address for the table's life (until clear), so readers may
// keep pointers to them; replacing a document's counts changes them in place.
class WordCountsTable {
 public:
  using value_type = std::pair<uint32_t, WordCounts>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The document's counts, or nullptr when it has no entry.
  const WordCounts* find(uint32_t doc) const {
    if (doc >= slot_of_.size() || slot_of_[doc] == 0) return nullptr;
    return &entries_[slot_of_[doc] - 1].second;
  }
  bool contains(uint32_t doc) const { return find(doc) != nullptr; }
  // Sets the document's counts, replacing any earlier entry in its place. Takes `counts` only
  // once nothing can fail: when this throws, the table and `counts` are as they were.
  void assign(uint32_t doc, WordCounts&& counts) {
    if (doc >= slot_of_.size()) slot_of_.resize(static_cast<size_t>(doc) + 1, 0);
    if (slot_of_[doc] != 0) {
      entries_[slot_of_[doc] - 1].second = std::move(counts);
      return;
    }
    entries_.emplace_back(doc, std::move(counts));  // the room is made before the move
    slot_of_[doc] = static_cast<uint32_t>(entries_.size());
  }
  // Puts `counts` in place of the document's counts, leaving the earlier ones in `counts`; false
  // (nothing changed) when the document has no entry. No allocation.
  bool exchange(uint32_t doc, WordCounts& counts) noexcept {
    if (doc >= slot_of_.size() || slot_of_[doc] == 0) return false;
    std::swap(entries_[slot_of_[doc] - 1].second, counts);
    return true;
  }
  // Removes the entry added last (by assign), for the document it belongs to. No allocation.
  void take_back_last(uint32_t doc) noexcept {
    entries_.pop_back();
    slot_of_[doc] = 0;
  }
  void clear() {
    entries_.clear();
    slot_of_.clear();
  }

 private:
  std::deque<value_type> entries_;  // a deque: adding an entry never moves the others
  std::vector<uint32_t> slot_of_;  // document number -> entry position + 1; 0: no entry
};

// Document number -> position of its current text in the text store.
class DocRegistry {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};

  size_t size() const { return registered_; }
  bool empty() const { return registered_ == 0; }
  // The position registered for the document, or kNone.
  uint64_t get(uint32_t doc) const { return doc < positions_.size() ? positions_[doc] : kNone; }
  void assign(uint32_t doc, uint64_t position) {
    if (doc >= positions_.size()) positions_.resize(static_cast<size_t>(doc) + 1, kNone);
    if (positions_[doc] == kNone) ++registered_;
    positions_[doc] = position;
  }
  // Puts back the position (or kNone) that the document had before its last assign. No
  // allocation.
  void restore(uint32_t doc, uint64_t earlier) noexcept {
    if (positions_[doc] != kNone && earlier == kNone) --registered_;
    positions_[doc] = earlier;
  }
  void clear() {
    positions_.clear();
    registered_ = 0;
  }

 private:
  std::vector<uint64_t> positions_;  // kNone: not registered
  size_t registered_ = 0;
};

}  // namespace zir
