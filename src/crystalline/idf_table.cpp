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

bool load_idf_table(StringMap<float>& idf, std::vector<std::string>& words, std::span<const float> scores) {
  const size_t n = std::min(words.size(), scores.size());
  InterruptPoll poll(kIdfWordsPerInterruptPoll);
  for (size_t i = 0; i < n; ++i) {
    if (poll.should_stop()) return false;
    words[i] = text::to_lower(words[i]);
  }
  // The value each put replaced (when `replaced`), so that the puts can be taken back.
  std::vector<float> old_value(n);
  std::vector<uint8_t> replaced(n);
  if (idf.empty()) idf.reserve(n);  // an empty table only allocates its buckets
  size_t done = 0;
  UndoUnlessDismissed take_back([&] {
    for (size_t i = done; i-- > 0;) {
      if (replaced[i] != 0) {
        idf.find(words[i])->second = old_value[i];
      } else {
        idf.erase(words[i]);
      }
    }
  });
  for (; done < n;) {
    auto [it, added] = idf.try_emplace(words[done], scores[done]);
    if (!added) {
      old_value[done] = it->second;
      replaced[done] = 1;
      it->second = scores[done];
    }
    ++done;
    if (poll.should_stop()) return false;
  }
  if (interruption_requested()) return false;
  take_back.dismiss();
  return true;
}

}  // namespace zir
