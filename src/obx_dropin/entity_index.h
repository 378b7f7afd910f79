// EntityIndex: the OBX entities (document id -> bit vector) as one contiguous array of
// fixed-stride rows of kHdcWords words, beside a map from id to row. Recall scans the rows with
// the Hamming kernel and never touches the map; a new id appends a row, a known id patches its
// row in place. Entities are never removed one by one.
//
// Row layout: the vector's kept words as stored (an imported last word keeps any bits above the
// length), then zero words up to the stride. Zero padding makes a row compare like the stored
// vector: query bits beyond a short vector's end meet zeros and count as differences.
// The iteration order of the index (export, ties in recall) is row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hypervector.h"
#include "common/seeded_hash.h"

namespace zir {

class EntityIndex {
 public:
  static constexpr size_t kRowWords = kHdcWords;
  static constexpr size_t kRowBytes = kRowWords * 8;

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  // What a run of puts changed, so that a batch stopped part way can be taken back: rows from
  // `rows` on were appended by the run; a row below it that the run overwrote is saved first.
  struct Undo {
    size_t rows = 0;
    std::vector<size_t> replaced;          // in the order they were overwritten
    std::vector<uint64_t> replaced_words;  // kRowWords per entry of `replaced`
    std::vector<uint16_t> replaced_bits;
  };
  Undo start_undo() const { return Undo{size(), {}, {}, {}}; }

  // Stores `word_count` words (at most kRowWords are kept) of a vector of `bits` bits under id,
  // replacing an earlier vector of that id; records the change in `undo` when given.
  void put(std::string_view id, const uint64_t* words, size_t word_count, size_t bits, Undo* undo = nullptr);
  void put(std::string_view id, const Hypervector& v) { put(id, v.words.data(), v.words.size(), v.bits); }
  // Takes back the puts recorded in `undo` (the last run of puts on this index).
  void undo(const Undo& undo);

  std::optional<size_t> find(std::string_view id) const;
  const std::string& id(size_t row) const { return ids_[row]; }
  size_t bits(size_t row) const { return bits_[row]; }
  const uint64_t* row(size_t r) const { return words_.data() + r * kRowWords; }
  // All rows, kRowWords words apart.
  const uint64_t* rows() const { return words_.data(); }
  // The stored vector of a row (its ceil(bits / 64) words).
  Hypervector vector(size_t r) const;

  // Grows the capacity for `extra` more rows (batch registration appends without reallocating).
  void reserve_more(size_t extra);

 private:
  StringMap<uint32_t> row_of_;
  std::vector<std::string> ids_;
  std::vector<uint64_t> words_;  // size() * kRowWords
  std::vector<uint16_t> bits_;   // length of each row's vector, at most kHdcBits
};

}  // namespace zir
