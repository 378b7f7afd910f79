// Unigram: the segmentation of highest total score (Viterbi over a trie of the pieces); runs of
// unknown characters fuse into one unknown token, optionally spelled out as byte tokens.
#include <algorithm>
#include <cstdio>
#include <map>

#include "common/interrupt.h"
#include "tokenizer/models.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// An unknown character scores the lowest piece score minus this, so it ranks below every piece.
// For example, with a lowest score of -12.5 an unknown character adds -22.5 to its path.
constexpr double kUnknownPenalty = 10.0;

// Byte trie of the pieces; children of a node are sorted by byte.
class PieceTrie {
 public:
  // Builds a map-based trie first, then flattens it. std::map keeps each node's children in
  // ascending byte order, so each node's edges in edges_ come out sorted, which the binary search
  // in prefixes needs. Node 0 is the root. A piece that occurs twice marks one node, whose id is
  // the one ids holds for that string.
  void build(const std::vector<std::pair<std::string, double>>& pieces, const Vocab& ids) {
    struct BuildNode {
      std::map<unsigned char, uint32_t> next;
      uint32_t id = Vocab::kNone;
    };
    std::vector<BuildNode> tmp(1);
    for (const auto& [piece, score] : pieces) {
      uint32_t node = 0;
      for (unsigned char b : piece) {
        auto it = tmp[node].next.find(b);
        if (it == tmp[node].next.end()) {
          tmp.emplace_back();
          it = tmp[node].next.emplace(b, uint32_t(tmp.size() - 1)).first;
        }
        node = it->second;
      }
      tmp[node].id = ids.find(piece);
    }
    // Flattening step: each node's children become one contiguous run of edges_, starting at first
    // and count long.
    nodes_.resize(tmp.size());
    for (size_t k = 0; k < tmp.size(); ++k) {
      nodes_[k].id = tmp[k].id;
      nodes_[k].first = uint32_t(edges_.size());
      for (const auto& [b, child] : tmp[k].next) edges_.push_back({b, child});
      nodes_[k].count = uint32_t(edges_.size()) - nodes_[k].first;
    }
  }
  // Calls f(length, id) for every piece that is a prefix of text, shortest first.
  template <class F>
  void prefixes(std::string_view text, F&& f) const {
    // Walks one byte per step from the root and stops at the first byte with no child. Lengths
    // reported to f therefore grow with k. The root's own id is never reported, so an empty piece
    // never matches.
    uint32_t node = 0;
    for (size_t k = 0; k < text.size(); ++k) {
      const Node& n = nodes_[node];
      unsigned char b = static_cast<unsigned char>(text[k]);
      // The binary search finds the first edge of this node whose byte is not below b; found keeps
      // the sentinel when that edge is absent or holds another byte.
      uint32_t lo = n.first, hi = n.first + n.count, found = 0xFFFFFFFFu;
      while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (edges_[mid].byte < b) lo = mid + 1;
        else hi = mid;
      }
      if (lo < n.first + n.count && edges_[lo].byte == b) found = edges_[lo].child;
      if (found == 0xFFFFFFFFu) return;
      node = found;
      if (nodes_[node].id != Vocab::kNone) f(k + 1, nodes_[node].id);
    }
  }

 private:
  struct Node {
    uint32_t first = 0, count = 0, id = Vocab::kNone;
  };
  struct Edge {
    unsigned char byte;
    uint32_t child;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

class Unigram final : public Model {
 public:
  // A piece's id is its index in the config. min_score_ always ends as the lowest piece score,
  // because make_unigram rejects an empty vocabulary. For a string given twice, ids_ keeps the
  // later index.
  explicit Unigram(UnigramConfig c) : c_(std::move(c)) {
    min_score_ = 1e300;
    for (size_t k = 0; k < c_.pieces.size(); ++k) {
      ids_.set(c_.pieces[k].first, uint32_t(k));
      if (c_.pieces[k].second < min_score_) min_score_ = c_.pieces[k].second;
    }
    trie_.build(c_.pieces, ids_);
    // Every byte gets its name spelled "<0xNN>" in upper-case hex (10 gives "<0x0A>"). byte_ids_
    // holds that name's id, or kNone when the vocabulary lacks it.
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byte_ids_[size_t(b)] = ids_.find(name);
      std::snprintf(byte_names_[size_t(b)], sizeof byte_names_[0], "<0x%02X>", b);
    }
  }

  Status tokenize(std::string_view s, TokenSink& sink) const override {
    // The passes over a piece of a stretch or less would never ask the interruption check.
    return s.size() > kTextBytesPerInterruptPoll ? tokenize_piece<true>(s, sink) : tokenize_piece<false>(s, sink);
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return ids_.get(token); }
  size_t vocab_size() const override { return c_.pieces.size(); }

 private:
  // Polled: whether the passes over the piece ask the interruption check.
  template <bool Polled>
  Status tokenize_piece(std::string_view s, TokenSink& sink) const {
    if (s.empty()) return {};
    struct Node {
      uint32_t id;
      double score;
      int64_t start;  // -1: not reached yet
    };
    // best[i] is the best segmentation of the first i bytes. The thread_local vector keeps its
    // capacity across calls on the same thread.
    thread_local std::vector<Node> best;
    best.clear();
    best.reserve(s.size() + 1);
    TextInterruptPoll fill_poll;
    // Fills s.size() + 1 entries, one stretch at a time, so a very long text can be interrupted
    // during the fill as well.
    for (size_t at = 0; at <= s.size(); at += kTextBytesPerInterruptPoll) {
      if (Polled && fill_poll.should_stop_at(at)) return interrupted_error();
      best.insert(best.end(), std::min(kTextBytesPerInterruptPoll, s.size() + 1 - at), Node{0, 0.0, -1});
    }
    const double unk_score = min_score_ - kUnknownPenalty;
    TextInterruptPoll poll;
    // Forward Viterbi pass over character starts only. Each boundary is reached by the time it is
    // visited, because the previous character always reaches it, through a one-character piece or
    // the unknown token.
    for (size_t start = 0; start < s.size();) {
      if (Polled && poll.should_stop_at(start)) return interrupted_error();
      const double here = best[start].score;
      const size_t char_len = utf8_len(static_cast<unsigned char>(s[start]));
      bool single = false;
      trie_.prefixes(s.substr(start), [&](size_t len, uint32_t id) {
        Node& target = best[start + len];
        double candidate = c_.pieces[id].second + here;
        // The strict comparison keeps the earlier of two paths with equal scores. start < 0 marks
        // the first path that arrives.
        if (target.start < 0 || candidate > target.score) target = {id, candidate, int64_t(start)};
        // A piece covering exactly this one character means the unknown token is not needed here.
        if (len == char_len) single = true;
      });
      // Only a character without a one-character piece gets the unknown fallback. Longer pieces
      // may still cover it through other paths.
      if (!single) {
        if (!c_.unk_id) return Error::runtime("Unigram: an unknown character needs an unknown token, and the model has none");
        Node& target = best[start + char_len];
        double candidate = unk_score + here;
        if (target.start < 0 || candidate > target.score) target = {uint32_t(*c_.unk_id), candidate, int64_t(start)};
      }
      start += char_len;
    }
    // Walk back from the end, fusing runs of unknown pieces.
    thread_local std::vector<std::pair<size_t, size_t>> pieces;  // [start, end) in reverse order
    pieces.clear();
    size_t fused_end = 0;
    bool fusing = false;
    TextInterruptPoll walk_poll;
    // Walks back through each node's start. Consecutive unknown nodes merge into one piece;
    // fused_end remembers the right edge of the current run. For "ab" with both characters
    // unknown: at end=2 fusing starts with fused_end=2, end=1 continues the run, and the walk
    // finishes with the single piece [0,2).
    for (size_t end = s.size(); end > 0;) {
      if (Polled && walk_poll.should_stop_at(s.size() - end)) return interrupted_error();
      const Node& node = best[end];
      size_t start = size_t(node.start);
      // A trie piece whose id equals unk_id fuses too.
      if (c_.unk_id && node.id == *c_.unk_id) {
        if (!fusing) {
          fusing = true;
          fused_end = end;
        }
      } else {
        if (fusing) {
          pieces.push_back({end, fused_end});
          fusing = false;
        }
        pieces.push_back({start, end});
      }
      end = start;
    }
    // Closes a run of unknown nodes that reaches the start of the text.
    if (fusing) pieces.push_back({0, fused_end});
    // One token per piece (a piece spelled out in bytes makes its own room).
    if (!sink.make_room(pieces.size())) return interrupted_error();
    TextInterruptPoll push_poll;
    // Pieces were collected back to front, so they are emitted from the last index down to restore
    // text order.
    for (size_t k = pieces.size(); k-- > 0;) {
      if (Polled && push_poll.should_stop_at(pieces[k].first)) return interrupted_error();
      std::string_view piece = s.substr(pieces[k].first, pieces[k].second - pieces[k].first);
      // A piece from the trie is found again here. A fused unknown run normally is not, and falls
      // through to the byte or unknown handling.
      uint32_t id = ids_.find(piece);
      if (id != Vocab::kNone) {
        sink.put(id, piece);
        continue;
      }
      if (c_.byte_fallback) {
        bool all = true;
        // Byte fallback applies only when every byte of the run has a byte token; otherwise the
        // whole run becomes one unknown token.
        for (unsigned char b : piece) all = all && byte_ids_[b] != Vocab::kNone;
        if (all) {
          if (!sink.make_room(piece.size())) return interrupted_error();
          for (unsigned char b : piece) sink.put(byte_ids_[b], byte_names_[b]);
          continue;
        }
      }
      if (!c_.unk_id) return Error::runtime("Unigram: an unknown piece needs an unknown token, and the model has none");
      // The unknown token carries the covered text as its token string.
      sink.put(uint32_t(*c_.unk_id), piece);
    }
    return {};
  }

  UnigramConfig c_;
  Vocab ids_;
  PieceTrie trie_;
  double min_score_;
  uint32_t byte_ids_[256] = {};
  char byte_names_[256][8] = {};
};

class WordLevel final : public Model {
 public:
  // When a token appears twice, the later id wins, as Vocab::set replaces.
  explicit WordLevel(WordLevelConfig c) : unk_token_(std::move(c.unk_token)) {
    for (const auto& [token, id] : c.vocab) vocab_.set(token, id);
  }
  // An exact whole-word lookup. The unknown token is looked up on each miss, so a missing unknown
  // token is only reported when a word is not found.
  Status tokenize(std::string_view word, TokenSink& sink) const override {
    uint32_t id = vocab_.find(word);
    if (id != Vocab::kNone) {
      sink.push(id, word);
      return {};
    }
    uint32_t unk = vocab_.find(unk_token_);
    if (unk == Vocab::kNone) return Error::runtime("WordLevel: the unknown token " + unk_token_ + " is not in the vocabulary");
    sink.push(unk, unk_token_);
    return {};
  }
  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.get(token); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::string unk_token_;
};

}  // namespace

// Keeping the count below 0xFFFFFFFF ensures no piece index equals Vocab::kNone. Because the
// vocabulary is never empty, min_score_ is a real score.
Result<ModelPtr> make_unigram(UnigramConfig config) {
  if (config.pieces.empty()) return Error::value("Unigram vocabulary is empty");
  if (config.unk_id && *config.unk_id >= config.pieces.size())
    return Error::value("Unigram unk_id " + std::to_string(*config.unk_id) + " is outside the vocabulary");
  if (config.pieces.size() >= 0xFFFFFFFFu) return Error::value("Unigram vocabulary is too large");
  return ModelPtr(std::make_shared<Unigram>(std::move(config)));
}

Result<ModelPtr> make_wordlevel(WordLevelConfig config) {
  if (auto st = check_vocab_ids(config.vocab); !st.ok()) return st.take_error();
  return ModelPtr(std::make_shared<WordLevel>(std::move(config)));
}

}  // namespace zir::tok
