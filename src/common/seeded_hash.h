// Randomly seeded hashers for the engine's hash maps and sets. Every default-constructed hasher
// draws a fresh seed, so two maps iterate in different orders, and the order changes from process
// to process; a copied map copies its hasher and therefore iterates in the same order as its source.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zir {

// A new 64-bit seed: a process-wide random base mixed with a running counter (cheap enough to
// call once per map, including the many small maps of the token tree).
uint64_t next_hash_seed();

namespace hash_detail {

inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

// A short multiply-mix hash over bytes (wyhash family); quality is ample for hash tables.
inline uint64_t hash_bytes(const void* data, size_t len, uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  seed ^= kP0;
  uint64_t a;
  uint64_t b;
  if (len <= 16) {
    if (len >= 4) {
      a = (read32(p) << 32) | read32(p + ((len >> 3) << 2));
      b = (read32(p + len - 4) << 32) | read32(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    while (i > 16) {
      seed = mix(read64(p) ^ kP1, read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  return mix(kP1 ^ len, mix(a ^ kP1, b ^ seed));
}

}  // namespace hash_detail

// Hasher for strings; transparent, so maps keyed by std::string can be searched with a
// std::string_view without building a string.
struct SeededStringHash {
  using is_transparent = void;
  uint64_t seed = next_hash_seed();

  size_t operator()(std::string_view s) const { return hash_detail::hash_bytes(s.data(), s.size(), seed); }
  size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }
};

// Hasher for integer keys (token ids, bytes, document numbers).
struct SeededIntHash {
  uint64_t seed = next_hash_seed();

  size_t operator()(uint64_t v) const { return hash_detail::mix(v ^ seed, hash_detail::kP2); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, SeededStringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;
template <class K, class V>
using IntMap = std::unordered_map<K, V, SeededIntHash>;
template <class K>
using IntSet = std::unordered_set<K, SeededIntHash>;

// Whether `extra` more elements fit in a standard hash set or map without a rehash. An insertion
// rehashes when the elements after it, divided by the maximum load factor, reach the bucket
// count (not only when they exceed it); a table with a single bucket has no bucket array yet,
// and its first insertion allocates one.
template <class Table>
bool has_room_hashed(const Table& table, size_t extra) {
  if (extra == 0) return true;
  const double need = static_cast<double>(table.size() + extra);
  return table.bucket_count() > 1 &&
         need / static_cast<double>(table.max_load_factor()) < static_cast<double>(table.bucket_count());
}

// Room for `extra` more elements in a standard hash set or map, so that inserting them neither
// rehashes nor allocates buckets; grown geometrically like a vector's (a reserve of the exact
// size would rehash the whole table at every small batch, and may shrink it). One element more
// than needed is reserved: reserve(n) may leave exactly n / max_load_factor buckets, where the
// n-th insertion would rehash again.
template <class Table>
void reserve_hashed(Table& table, size_t extra) {
  if (has_room_hashed(table, extra)) return;
  table.reserve(std::max(table.size() + extra, 2 * table.size()) + 1);
}

// Moves every node of `from` into `into` (a node whose key `into` holds already is dropped). No
// allocation: nodes are relinked, and with room reserved (reserve_hashed) nothing rehashes.
// Not the containers' merge(): for hashers of one type it reuses the hash stored in each node,
// which is wrong here, where every map draws its own seed.
template <class Table>
void move_nodes(Table& into, Table& from) noexcept {
  while (!from.empty()) into.insert(from.extract(from.begin()));
}

// Room for absorb_nodes(into, from), in whichever of the two tables will keep the nodes.
template <class Table>
void reserve_to_absorb(Table& into, Table& from) {
  if (from.size() > into.size()) {
    reserve_hashed(from, into.size());
  } else {
    reserve_hashed(into, from.size());
  }
}

// Leaves in `into` the nodes of both tables (a key of `from` that `into` holds already is
// dropped) and empties `from`, relinking the nodes of the smaller table into the larger one: the
// tables are swapped first when `from` is the larger, so the cost grows with the smaller table
// only (nothing at all for a first batch into an empty table). No allocation once
// reserve_to_absorb made room.
template <class Table>
void absorb_nodes(Table& into, Table& from) noexcept {
  if (from.size() > into.size()) into.swap(from);
  move_nodes(into, from);
}

// absorb_nodes in steps that can be taken back, for a commit that may still be undone after its
// moves: the position of every node moved is recorded in room reserved beforehand, so neither
// the moves nor their undo allocate. The keys of the two tables must be disjoint (no node is
// dropped), and no other change may reach them between the moves and take_back().
template <class Table>
class AbsorbJournal {
 public:
  // Room to record `absorbs` absorbs moving `nodes` nodes in all (for each absorb, the smaller
  // of its two sizes). May throw.
  void reserve(size_t absorbs, size_t nodes) {
    steps_.reserve(absorbs);
    moved_.reserve(nodes);
  }
  // Starts absorbing `from` into `into`, moving nothing yet: with `swap`, the tables are swapped
  // first, so the nodes of `into` move into the table of `from` (absorb_nodes swaps when `from`
  // is the larger). At most `absorbs` of reserve() in all.
  void begin(Table& into, Table& from, bool swap) noexcept {
    const bool swapped = swap;
    if (swapped) into.swap(from);
    steps_.push_back(Step{&into, &from, swapped, moved_.size()});
  }
  // Moves one node of the absorb begun last; false once nothing is left to move.
  bool move_one() noexcept {
    Step& step = steps_.back();
    if (step.from->empty()) return false;
    moved_.push_back(step.into->insert(step.from->extract(step.from->begin())).position);
    return true;
  }
  // Takes back every absorb recorded, the last first: each table holds its own nodes again.
  void take_back() noexcept {
    while (!steps_.empty()) {
      Step& step = steps_.back();
      while (moved_.size() > step.first_moved) {
        step.from->insert(step.into->extract(moved_.back()));
        moved_.pop_back();
      }
      if (step.swapped) step.into->swap(*step.from);
      steps_.pop_back();
    }
  }

 private:
  struct Step {
    Table* into;
    Table* from;
    bool swapped;
    size_t first_moved;  // moved_ from here on belongs to this step
  };
  std::vector<Step> steps_;
  std::vector<typename Table::iterator> moved_;
};

}  // namespace zir
