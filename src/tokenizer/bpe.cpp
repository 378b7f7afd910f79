// BPE: a word starts as its characters (with continuation prefix / end-of-word suffix, byte
// fallback and unknown handling) and merges the lowest-ranked adjacent pair until none applies.
#include <algorithm>
#include <cstdio>
#include <queue>

#include "common/interrupt.h"
#include "tokenizer/models.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// Symbols of one word (characters, merge candidates) handled between two questions to the
// interruption check: only a word of a text that no pre-tokenizer cut reaches that many, and a
// word of fewer bytes is handled without questions.
constexpr uint32_t kSymbolsPerInterruptPoll = 1u << 15;

// Open-addressed map from an id pair to (rank, merged id).
class MergeMap {
 public:
  // Linear probing. The table stays at most half full: 64 slots hold 32 entries, and the 33rd
  // insert doubles the table to 128 first. The first insert into an empty table grows it to 64.
  void set(uint32_t a, uint32_t b, uint32_t rank, uint32_t merged) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    // a fills the high 32 bits and b the low 32, so the pairs (a, b) and (b, a) are different
    // keys.
    uint64_t key = (uint64_t(a) << 32) | b;
    // The slot count is 64 doubled any number of times, so it is a power of two and a mask can
    // stand in for the modulo.
    size_t mask = slots_.size() - 1;
    // The probe always ends, because at least half the slots are unused.
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {key, rank, merged, true};
        ++size_;
        return;
      }
      if (s.key == key) {  // a later duplicate merge replaces the earlier one
        s.rank = rank;
        s.merged = merged;
        return;
      }
    }
  }
  // Entries are never removed, so reaching an unused slot proves the key is absent. A table with
  // no merges has no slots and finds nothing.
  bool find(uint32_t a, uint32_t b, uint32_t& rank, uint32_t& merged) const {
    if (slots_.empty()) return false;
    uint64_t key = (uint64_t(a) << 32) | b;
    size_t mask = slots_.size() - 1;
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.key == key) {
        rank = s.rank;
        merged = s.merged;
        return true;
      }
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t rank = 0, merged = 0;
    bool used = false;
  };
  // Folds the high bits of the key into the low ones, which are the only bits the mask keeps.
  static size_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return size_t(k);
  }
  // Rehashes every used slot into a table twice the size; size_ is reset because set counts the
  // entries again.
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    size_ = 0;
    for (const auto& s : old)
      if (s.used) set(uint32_t(s.key >> 32), uint32_t(s.key), s.rank, s.merged);
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Symbols form a doubly linked list through their indices in the vector, with -1 as the end
// marker.
struct Symbol {
  uint32_t id;
  int32_t prev, next;
  uint32_t len;  // bytes of the word covered; 0 once merged into its left neighbour
};

// One queued merge. merged is the id the pair had when it was queued, which merge_all uses to
// recognise stale entries.
struct Candidate {
  uint32_t rank;
  uint32_t pos;
  uint32_t merged;
  // Lowest rank first, then leftmost position.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

class Bpe final : public Model {
 public:
  // Loads the vocabulary both ways and turns each merge line into an id-pair entry. It then frees
  // the config's vocabulary and merge lists, which are no longer needed.
  Status init(BpeConfig c) {
    c_ = std::move(c);
    for (const auto& [token, id] : c_.vocab) {
      vocab_.set(token, id);
      reverse_.set(id, token);
    }
    c_.vocab.clear();
    c_.vocab.shrink_to_fit();
    size_t prefix_len = c_.continuing_subword_prefix ? c_.continuing_subword_prefix->size() : 0;
    for (size_t rank = 0; rank < c_.merges.size(); ++rank) {
      const auto& [a, b] = c_.merges[rank];
      uint32_t ia = vocab_.find(a), ib = vocab_.find(b);
      if (ia == Vocab::kNone) return Error::value("BPE merge token '" + a + "' is not in the vocabulary");
      if (ib == Vocab::kNone) return Error::value("BPE merge token '" + b + "' is not in the vocabulary");
      // The first prefix_len bytes of b are dropped when the merged string is built, so b must be
      // at least that long and the cut must not split a UTF-8 character. With prefix "##", "a" +
      // "##ing" gives "aing".
      if (prefix_len > b.size() || (prefix_len < b.size() && (static_cast<unsigned char>(b[prefix_len]) & 0xC0) == 0x80))
        return Error::value("BPE merge token '" + b + "' is shorter than the continuing-subword prefix");
      std::string merged = a + b.substr(prefix_len);
      uint32_t im = vocab_.find(merged);
      if (im == Vocab::kNone) return Error::value("BPE merged token '" + merged + "' is not in the vocabulary");
      // rank is the merge's position in the list; a lower rank is applied first.
      merges_.set(ia, ib, uint32_t(rank), im);
    }
    c_.merges.clear();
    c_.merges.shrink_to_fit();
    // For each byte value, the id of its "<0xHH>" token, or Vocab::kNone when the vocabulary lacks
    // that token.
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byte_ids_[size_t(b)] = vocab_.find(name);
    }
    // unk_id_ stays Vocab::kNone if the unknown token is not in the vocabulary; that only becomes
    // an error when some character actually needs it.
    if (c_.unk_token) unk_id_ = vocab_.find(*c_.unk_token);
    return {};
  }

  Status tokenize(std::string_view word, TokenSink& sink) const override {
    // Only a word longer than kSymbolsPerInterruptPoll bytes takes the instantiation that asks the
    // interruption check; shorter words run without those checks.
    return word.size() > kSymbolsPerInterruptPoll ? tokenize_word<true>(word, sink) : tokenize_word<false>(word, sink);
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.get(token); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Polled: whether the loops over the symbols ask the interruption check.
  template <bool Polled>
  Status tokenize_word(std::string_view word, TokenSink& sink) const {
    if (word.empty()) return {};
    // With ignore_merges, a whole word found in the vocabulary becomes a single token without
    // being split.
    if (c_.ignore_merges) {
      uint32_t id = vocab_.find(word);
      if (id != Vocab::kNone) {
        sink.push(id, word);
        return {};
      }
    }
    // Per-thread buffers, cleared on each call, that are reused from word to word.
    thread_local std::vector<Symbol> symbols;
    thread_local std::string unit;
    symbols.clear();
    bool have_unk = false;
    uint32_t unk_len = 0;
    // Each new symbol is linked by index to the symbols before and after it; the last symbol's
    // next link is corrected after the loop.
    auto add = [&](uint32_t id, uint32_t len) {
      int32_t k = int32_t(symbols.size());
      symbols.push_back({id, k - 1, k + 1, len});
    };
    TextInterruptPoll poll;
    for (size_t i = 0; i < word.size();) {
      if (Polled && poll.should_stop_at(i)) return interrupted_error();
      size_t len = utf8_len(static_cast<unsigned char>(word[i]));
      std::string_view ch = word.substr(i, len);
      bool is_first = i == 0;
      i += len;
      bool is_last = i >= word.size();
      std::string_view s = ch;
      // The prefix goes on every character but the first, and the suffix on the last. With prefix
      // "##" and suffix "</w>", "ab" looks up "a" and then "##b</w>".
      bool prefix = !is_first && c_.continuing_subword_prefix;
      bool suffix = is_last && c_.end_of_word_suffix;
      if (prefix || suffix) {
        unit.clear();
        if (prefix) unit.append(*c_.continuing_subword_prefix);
        unit.append(ch);
        if (suffix) unit.append(*c_.end_of_word_suffix);
        s = unit;
      }
      uint32_t id = vocab_.find(s);
      if (id != Vocab::kNone) {
        if (have_unk) {
          add(unk_id_, unk_len);
          have_unk = false;
        }
        // len counts only the character's own bytes, not the prefix or suffix added around it.
        add(id, uint32_t(len));
        continue;
      }
      // Byte fallback applies only when every byte of the looked-up string s has a byte token. It
      // then adds one symbol of length 1 for each byte of s.
      if (c_.byte_fallback) {
        bool all = true;
        for (unsigned char b : s) all = all && byte_ids_[b] != Vocab::kNone;
        if (all) {
          for (unsigned char b : s) add(byte_ids_[b], 1);
          continue;
        }
      }
      // With fuse_unk, consecutive unknown characters become one unk symbol covering all their
      // bytes: two unknown 3-byte characters give a single symbol of len 6. With no unk_token set,
      // an unknown character adds no symbol at all.
      if (c_.unk_token) {
        if (unk_id_ == Vocab::kNone)
          return Error::runtime("BPE: the unknown token " + *c_.unk_token + " is not in the vocabulary");
        if (have_unk && c_.fuse_unk) {
          unk_len += uint32_t(len);
        } else {
          if (have_unk) add(unk_id_, unk_len);
          have_unk = true;
          unk_len = uint32_t(len);
        }
      }
    }
    if (have_unk) add(unk_id_, unk_len);
    // Ends the linked list at the last symbol.
    if (!symbols.empty()) symbols.back().next = -1;
    if (!merge_all<Polled>(symbols)) return interrupted_error();
    // One token per symbol left.
    if (!sink.make_room(symbols.size())) return interrupted_error();
    InterruptPoll push_poll(kSymbolsPerInterruptPoll);
    for (const auto& sym : symbols) {
      if (Polled && push_poll.should_stop()) return interrupted_error();
      // Symbols absorbed into a left neighbour (len 0) emit nothing; each token's string comes
      // from the reverse vocabulary.
      if (sym.len != 0) sink.put(sym.id, reverse_.get(sym.id));
    }
    return {};
  }

  // False when the interruption check said stop.
  template <bool Polled>
  bool merge_all(std::vector<Symbol>& sy) const {
    thread_local std::vector<Candidate> heap;
    heap.clear();
    uint32_t rank, merged;
    InterruptPoll poll(kSymbolsPerInterruptPoll);
    // Queues every adjacent pair that has a merge. For symbols a b c with merges (a,b) at rank 0
    // and (ab,c) at rank 1, the heap holds only {0, pos 0} at first.
    for (size_t k = 0; k + 1 < sy.size(); ++k) {
      if (Polled && poll.should_stop()) return false;
      if (merges_.find(sy[k].id, sy[k + 1].id, rank, merged)) heap.push_back({rank, uint32_t(k), merged});
    }
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
      if (Polled && poll.should_stop()) return false;
      std::pop_heap(heap.begin(), heap.end());
      Candidate top = heap.back();
      heap.pop_back();
      Symbol& cur = sy[top.pos];
      // cur.len 0 means cur was already merged into its left neighbour; next == -1 means cur is
      // the last symbol and has no pair.
      if (cur.len == 0 || cur.next == -1) continue;
      size_t next_pos = size_t(cur.next);
      Symbol right = sy[next_pos];
      // Skip stale entries: the pair at this position changed since it was queued.
      if (!merges_.find(cur.id, right.id, rank, merged) || merged != top.merged) continue;
      // cur absorbs its right neighbour. The right neighbour is marked len 0 and unlinked, and its
      // position stays in the vector, so the indices held by other symbols remain valid.
      cur.id = top.merged;
      cur.len += right.len;
      cur.next = right.next;
      sy[next_pos].len = 0;
      if (right.next > -1 && size_t(right.next) < sy.size()) sy[size_t(right.next)].prev = int32_t(top.pos);
      // The new pairs with the left and right neighbours are queued. Left pairs are keyed by the
      // left symbol's position. In the a b c example, merging (a,b) queues (ab,c) at pos 0 with
      // rank 1, and the next pop yields abc.
      if (cur.prev >= 0 && merges_.find(sy[size_t(cur.prev)].id, cur.id, rank, merged)) {
        heap.push_back({rank, uint32_t(cur.prev), merged});
        std::push_heap(heap.begin(), heap.end());
      }
      if (cur.next >= 0 && size_t(cur.next) < sy.size() && merges_.find(cur.id, sy[size_t(cur.next)].id, rank, merged)) {
        heap.push_back({rank, top.pos, merged});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    return true;
  }

  BpeConfig c_;
  Vocab vocab_;
  ReverseVocab reverse_;
  MergeMap merges_;
  uint32_t byte_ids_[256] = {};
  uint32_t unk_id_ = Vocab::kNone;
};

}  // namespace

Result<ModelPtr> make_bpe(BpeConfig config) {
  // The vocabulary's ids are checked before any model state is built.
  if (auto st = check_vocab_ids(config.vocab); !st.ok()) return st.take_error();
  auto model = std::make_shared<Bpe>();
  if (auto st = model->init(std::move(config)); !st.ok()) return st.take_error();
  return ModelPtr(std::move(model));
}

}  // namespace zir::tok
