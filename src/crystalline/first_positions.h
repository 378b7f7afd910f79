// The first position of each id in a list of document ids, for the searches that boost hits by
// the text of the first document with their id.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

// The first position in `ids` of each asked id: an open-addressed table of positions, built in
// one allocation (a search may build it over every document). A slot holds a position (low 40
// bits, 0 for an empty slot, else position + 1) and the top 24 bits of its id's hash, so that
// most probes that miss compare no id.
class FirstPositions {
 public:
  explicit FirstPositions(const std::vector<std::string>& ids) : ids_(ids) {
    if (ids.size() >= kPositionMask) throw std::length_error("first positions: too many ids");
    const size_t capacity = std::bit_ceil(std::max<size_t>(2 * ids.size(), 16));
    mask_ = capacity - 1;
    slots_.assign(capacity, 0);
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t h = std::hash<std::string_view>{}(ids[i]);
      for (size_t s = h & mask_;; s = (s + 1) & mask_) {
        uint64_t& slot = slots_[s];
        if (slot == 0) {
          slot = tag_of(h) | (i + 1);
          break;
        }
        if (holds(slot, h, ids[i])) break;  // an earlier position has the id
      }
    }
  }
  size_t of(std::string_view id) const {
    const size_t h = std::hash<std::string_view>{}(id);
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      const uint64_t slot = slots_[s];
      if (slot == 0) return SIZE_MAX;
      if (holds(slot, h, id)) return (slot & kPositionMask) - 1;
    }
  }

 private:
  static constexpr uint64_t kPositionMask = (uint64_t{1} << 40) - 1;
  static uint64_t tag_of(size_t h) { return static_cast<uint64_t>(h) & ~kPositionMask; }
  bool holds(uint64_t slot, size_t h, std::string_view id) const {
    return (slot & ~kPositionMask) == tag_of(h) && ids_[(slot & kPositionMask) - 1] == id;
  }

  const std::vector<std::string>& ids_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

}  // namespace zir
