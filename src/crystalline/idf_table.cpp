// The IDF loader with its record of changes.
#include "crystalline/idf_table.h"

#include <algorithm>
#include <cstdint>

#include "common/background_release.h"
#include "common/interrupt.h"
#include "common/undo_guard.h"
#include "text/unicode.h"

namespace zir {

namespace {

// Words lower-cased or put between two questions to the interruption check: a few milliseconds.
constexpr uint32_t kIdfWordsPerInterruptPoll = 16384;

}  // namespace

bool load_idf_table(StringMap<float>& idf, std::vector<std::string>& words, std::vector<float>& scores) {
  const size_t n = std::min(words.size(), scores.size());
  // The caller's lists go to the background thread once read, or when the load stops before:
  // freeing millions of words takes a while.
  auto release_lists = [&] {
    if (!words.empty()) release_in_background(std::move(words));
    if (!scores.empty()) release_in_background(std::move(scores));
  };
  UndoUnlessDismissed release_when_stopped(release_lists);
  InterruptPoll poll(kIdfWordsPerInterruptPoll);
  // Beside the live table: the words it lacks, each with its last value, and the new values of
  // the words it holds, in table order.
  StringMap<float> added;
  added.reserve(n);  // an empty table only allocates its buckets
  std::vector<std::pair<float*, float>> replaced;  // values stay where they are when the table rehashes
  UndoUnlessDismissed drop([&] { release_in_background(std::move(added)); });
  for (size_t i = 0; i < n; ++i) {
    if (poll.should_stop()) return false;
    std::string word = text::to_lower(words[i]);
    if (auto live = idf.find(word); live != idf.end()) {
      replaced.emplace_back(&live->second, scores[i]);
    } else {
      added.insert_or_assign(std::move(word), scores[i]);
    }
  }
  release_lists();
  reserve_to_absorb(idf, added);

  // The commit: the replaced values, then the added words' nodes, each change recorded so that a
  // stop at any question up to the last look after it takes them back.
  size_t values_set = 0;
  AbsorbJournal<StringMap<float>> moved;
  moved.reserve(1, std::min(idf.size(), added.size()));
  UndoUnlessDismissed take_back([&] {
    moved.take_back();
    for (; values_set > 0; --values_set) std::swap(*replaced[values_set - 1].first, replaced[values_set - 1].second);
  });
  for (; values_set < replaced.size();) {
    std::swap(*replaced[values_set].first, replaced[values_set].second);  // keeps the old value
    ++values_set;
    if (poll.should_stop()) return false;
  }
  moved.begin(idf, added, added.size() > idf.size());
  while (moved.move_one()) {
    if (poll.should_stop()) return false;
  }
  if (interruption_requested()) return false;
  take_back.dismiss();
  return true;
}

}  // namespace zir
