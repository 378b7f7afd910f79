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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hypervector.h"
#include "common/interrupt.h"
#include "common/seeded_hash.h"

namespace zir {

class EntityIndex {
 public:
  static constexpr size_t kRowWords = kHdcWords;
  static constexpr size_t kRowBytes = kRowWords * 8;

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  // A run of puts that can be taken back as a whole (a batch stopped part way, or one that
  // threw). Rows from `rows` on are appended by the run; their ids join the id map only when the
  // run is kept, so taking them back costs no lookup per row. A row below `rows` that the run
  // overwrites is saved once, before its first overwrite: the record holds a copy of each
  // overwritten row (kRowBytes + 10 bytes) and an id entry per appended row, nothing more.
  struct Undo {
    struct SavedRow {
      size_t row = 0;
      uint16_t bits = 0;
      std::array<uint64_t, kRowWords> words{};
    };
    size_t rows = 0;
    std::vector<SavedRow> saved;
    IntSet<size_t> saved_rows;       // rows of `saved`
    StringMap<uint32_t> new_rows;    // id -> row, for the rows from `rows` on
    AbsorbJournal<StringMap<uint32_t>> kept;  // keep_run's moves of new_rows into the id map
  };
  Undo start_undo() const { return Undo{size(), {}, {}, {}, {}}; }

  // Stores `word_count` words (at most kRowWords are kept) of a vector of `bits` bits under id,
  // replacing an earlier vector of that id; inside a run (`undo` given) the change is recorded
  // there. A put either completes or, when it throws, leaves the index and the record as they
  // were.
  void put(std::string_view id, const uint64_t* words, size_t word_count, size_t bits, Undo* undo = nullptr);
  void put(std::string_view id, const Hypervector& v) { put(id, v.words.data(), v.words.size(), v.bits); }
  // Makes room for keeping the run (may throw); keep_run cannot fail after it.
  void reserve_to_keep(Undo& undo);
  // Keeps the run recorded in `undo`: its appended ids join the id map, asking `poll` between
  // them; false when it said stop (undo() then still takes the whole run back). Nothing but the
  // poll's question can throw.
  bool keep_run(Undo& undo, InterruptPoll& poll);
  // Takes back the run recorded in `undo` (the last run of puts on this index), kept or not.
  void undo(Undo& undo) noexcept;

  std::optional<size_t> find(std::string_view id) const;
  const std::string& id(size_t row) const { return ids_[row]; }
  size_t bits(size_t row) const { return bits_[row]; }
  const uint64_t* row(size_t r) const { return words_.data() + r * kRowWords; }
  // All rows, kRowWords words apart.
  const uint64_t* rows() const { return words_.data(); }
  // The stored vector of a row (its ceil(bits / 64) words).
  Hypervector vector(size_t r) const;

  // Grows the capacity for the rows that putting these ids would append (ids the index does not
  // hold yet), so that a batch appends without reallocating and a batch that only replaces
  // vectors allocates no rows at all. It asks the interruption check while it counts the ids
  // and copies the rows it holds; false, with nothing changed, when stopped.
  bool reserve_for(std::span<const std::string> ids) {
    return reserve_for_each(ids.size(), [&](size_t i) -> std::string_view { return ids[i]; });
  }
  // The same for the ids id_of(0) .. id_of(count - 1).
  template <class IdOf>
  bool reserve_for_each(size_t count, IdOf&& id_of) {
    size_t extra = 0;
    InterruptPoll poll(kIdsPerInterruptPoll);
    for (size_t i = 0; i < count; ++i) {
      if (poll.should_stop()) return false;
      extra += row_of_.contains(id_of(i)) ? 0 : 1;
    }
    return reserve_rows(ids_.size() + extra);
  }

 private:
  static constexpr uint32_t kIdsPerInterruptPoll = 16384;
  // Capacity for `rows` rows in every list, grown geometrically. The rows held are copied into
  // the larger room in pieces with a question to the interruption check between them; false,
  // with nothing changed, when stopped.
  bool reserve_rows(size_t rows);

  StringMap<uint32_t> row_of_;
  std::vector<std::string> ids_;
  std::vector<uint64_t> words_;  // size() * kRowWords
  std::vector<uint16_t> bits_;   // length of each row's vector, at most kHdcBits
};

}  // namespace zir
