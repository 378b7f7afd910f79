// libFuzzer target for the text store: any bytes (ill-formed UTF-8, NUL, case-changing letters,
// characters whose lower case has another byte length) are stored with their lower-cased form
// and must come back exactly: the original, the lower-cased text, the byte-length changes and
// the sizes, also from a copy and from a moved-to store, and also for texts larger than a block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crystalline/text_store.h"
#include "text/unicode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_shifts(const std::vector<zir::text::CaseShift>& a, const std::vector<zir::text::CaseShift>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].src_start != b[i].src_start || a[i].dst_start != b[i].dst_start || a[i].src_len != b[i].src_len ||
        a[i].dst_len != b[i].dst_len) {
      return false;
    }
  }
  return true;
}

void check_store(const zir::TextStore& store, const std::vector<std::string>& texts,
                 const std::vector<zir::text::LoweredText>& lowered) {
  check(store.size() == texts.size());
  uint64_t total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    check(store.lowered(i) == lowered[i].text);
    check(store.original(i) == texts[i]);
    check(store.original_size(i) == texts[i].size());
    const zir::StoredText stored = store.stored(i);
    check(stored.original == texts[i]);
    check(same_shifts(stored.shifts, lowered[i].shifts));
    total += texts[i].size();
  }
  check(store.original_bytes() == total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Texts are the input's pieces between 0xFF bytes; an input that opens with "big:" repeats its
  // first piece until it outgrows a store block (256 KiB). The marker is long enough that few
  // inputs pay for a text of that size.
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0xFF) {
      std::string piece(reinterpret_cast<const char*>(data) + start, i - start);
      if (texts.empty() && piece.size() > 4 && piece.starts_with("big:")) {
        std::string repeated;
        const size_t times = (size_t{1} << 18) / piece.size() + 2;
        repeated.reserve(times * piece.size());
        for (size_t k = 0; k < times; ++k) repeated += piece;
        piece = std::move(repeated);
      }
      texts.push_back(std::move(piece));
      start = i + 1;
      if (texts.size() >= 64) break;
    }
  }
  std::vector<zir::text::LoweredText> lowered;
  zir::TextStore store;
  for (const std::string& t : texts) {
    lowered.push_back(zir::text::lower_with_offsets(t));
    check(store.append(t, lowered.back()) == lowered.size() - 1);
  }
  check_store(store, texts, lowered);

  const zir::TextStore copy(store);
  check_store(copy, texts, lowered);
  zir::TextStore moved(std::move(store));
  check_store(moved, texts, lowered);
  check(store.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty and usable
  if (!texts.empty()) {
    store.append(texts.front(), lowered.front());
    check(store.original(0) == texts.front());
  }
  return 0;
}
