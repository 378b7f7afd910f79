// The order of a list of unsigned keys, ascending, equal keys by position: a stable radix sort
// (a byte per pass, passes over bytes that every key shares skipped), for the rankings that sort
// every candidate of a search. With distinct tie-breaks already in the positions, it gives the
// same order as a comparison sort on (key, position), in a few linear passes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zir {

// The positions 0..n-1, by ascending key_of(position) (an unsigned Key), equal keys by position.
// Positions are 32-bit (as document numbers are): std::length_error from 2^32 positions on.
template <class Key, class KeyOf>
std::vector<uint32_t> radix_order(size_t n, KeyOf&& key_of) {
  static_assert(std::is_unsigned_v<Key>);
  constexpr size_t kBytes = sizeof(Key);
  struct Item {
    Key key;
    uint32_t position;
  };
  if (n > UINT32_MAX) throw std::length_error("radix order: 2^32 or more keys");
  std::vector<Item> items(n), spare(n);
  std::vector<std::array<uint32_t, 256>> counts(kBytes, std::array<uint32_t, 256>{});
  for (size_t i = 0; i < n; ++i) {
    const Key k = key_of(i);
    items[i] = {k, static_cast<uint32_t>(i)};
    for (size_t b = 0; b < kBytes; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  for (size_t b = 0; b < kBytes; ++b) {
    std::array<uint32_t, 256>& count = counts[b];
    if (n == 0 || count[(items[0].key >> (8 * b)) & 0xFF] == n) continue;  // every key has this byte
    uint32_t at = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = at;
      at += here;
    }
    for (const Item& item : items) spare[count[(item.key >> (8 * b)) & 0xFF]++] = item;
    items.swap(spare);
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = items[i].position;
  return order;
}

// An unsigned key of a float or double whose ascending order is the numbers' ascending order,
// -0 and +0 alike; every NaN gets the largest key, which no number has.
template <class Float>
auto ascending_key(Float x) {
  using Bits = std::conditional_t<sizeof(Float) == 4, uint32_t, uint64_t>;
  constexpr Bits kSign = Bits{1} << (8 * sizeof(Bits) - 1);
  if (x != x) return std::numeric_limits<Bits>::max();
  const Bits bits = std::bit_cast<Bits>(x == Float{0} ? Float{0} : x);
  // Negative numbers: all bits flipped (a larger magnitude sorts lower); others: the sign set.
  // The largest key would need the bits of a NaN.
  return (bits & kSign) != 0 ? static_cast<Bits>(~bits) : static_cast<Bits>(bits | kSign);
}

}  // namespace zir
