// A scope guard that takes a change back unless the change was kept: the batch operations run
// their steps under one, so a batch stopped by the interruption check and one that throws are
// taken back alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zir {

// Runs `undo` on leaving the scope, unless dismissed first. `undo` must not throw.
template <class Undo>
class UndoUnlessDismissed {
 public:
  explicit UndoUnlessDismissed(Undo undo) : undo_(std::move(undo)) {}
  ~UndoUnlessDismissed() {
    if (armed_) undo_();
  }
  UndoUnlessDismissed(const UndoUnlessDismissed&) = delete;
  UndoUnlessDismissed& operator=(const UndoUnlessDismissed&) = delete;
  void dismiss() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

// A value put under a key of a map (std::unordered_map with string keys) as one step of a change
// that may still be taken back: take_back() puts the earlier value back, or removes the entry
// that the step added, without allocating. Entries of the map do not move when it grows, so
// steps on other keys (or on the same key, taken back in reverse order) may come in between.
template <class Map>
class StagedMapValue {
 public:
  // Throws with the map as it was.
  StagedMapValue(Map& map, std::string_view key, typename Map::mapped_type value) : value_(std::move(value)) {
    auto [it, added] = map.try_emplace(std::string(key));
    map_ = &map;
    added_ = added;
    key_ = it->first;
    slot_ = &it->second;
    std::swap(*slot_, value_);
  }
  void take_back() noexcept {
    if (map_ == nullptr) return;
    if (added_) {
      map_->erase(map_->find(key_));
    } else {
      std::swap(*slot_, value_);
    }
    map_ = nullptr;
  }

 private:
  Map* map_ = nullptr;
  bool added_ = false;
  std::string_view key_;                     // the key as the entry holds it
  typename Map::mapped_type* slot_ = nullptr;
  typename Map::mapped_type value_;          // the value the entry held before
};

}  // namespace zir
