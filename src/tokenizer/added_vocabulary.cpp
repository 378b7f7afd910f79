// Added-token registry and matching.
#include "tokenizer/added_vocabulary.h"

#include <algorithm>
#include <unordered_set>

#include "common/interrupt.h"
#include "tokenizer/growth.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// Last character of text before end is a \w character.
bool ends_with_word(std::string_view text) {
  if (text.empty()) return false;
  // k steps back over UTF-8 continuation bytes (top bits 10) to the lead byte of the last
  // character, so decode_utf8 reads a whole code point; for text ending in the two bytes 0xC3
  // 0xA9, k stops at the 0xC3.
  size_t k = text.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  size_t len;
  return is_word_char(decode_utf8(text, k, len));
}

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  size_t len;
  return is_word_char(decode_utf8(text, 0, len));
}

// Start of the white space that ends text.
size_t trailing_space_start(std::string_view text) {
  // Walks back one character at a time while the characters are white space; the result is
  // text.size() when text does not end in white space, and 0 when text is all white space.
  size_t end = text.size();
  while (end > 0) {
    size_t k = end - 1;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t len;
    if (!is_whitespace(decode_utf8(text, k, len))) break;
    end = k;
  }
  return end;
}

// Length of the white space that starts text.
size_t leading_space_len(std::string_view text) {
  // Moves forward by each decoded character's byte length len, so the result always falls on a
  // character boundary.
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    if (!is_whitespace(decode_utf8(text, i, len))) break;
    i += len;
  }
  return i;
}

}  // namespace

// Builds a byte trie: each node keeps its children as (byte, node index) pairs, searched linearly.
// An empty pattern is ignored, so the root node never ends a pattern.
void AddedMatcher::add(std::string_view pattern, uint32_t id, const AddedToken* token) {
  if (pattern.empty()) return;
  uint32_t node = 0;
  for (unsigned char b : pattern) {
    auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [b](const auto& e) { return e.first == b; });
    if (it == next.end()) {
      nodes_.emplace_back();
      nodes_[node].next.push_back({b, uint32_t(nodes_.size() - 1)});
      node = uint32_t(nodes_.size() - 1);
    } else {
      node = it->second;
    }
  }
  if (nodes_[node].pattern >= 0) return;  // the first token with this text wins
  // The pattern index points into ids_ and flags_, which are appended together below, so index k
  // in both belongs to the same pattern.
  nodes_[node].pattern = int32_t(ids_.size());
  // Records the pattern's first byte so that split can skip bytes that start no pattern without
  // walking the trie.
  first_byte_[static_cast<unsigned char>(pattern[0])] = true;
  ids_.push_back(id);
  // *token is copied into flags_, so the pointer only has to be valid during this call.
  flags_.push_back(*token);
}

// start_offset is the end of the last segment emitted and pos is where scanning resumes. Each
// match emits the plain gap before it and then the token segment, so the segments are contiguous
// and cover all of text in order.
Status AddedMatcher::split(std::string_view text, std::vector<Segment>& out) const {
  out.clear();
  const size_t n = text.size();
  size_t start_offset = 0;
  size_t pos = 0;
  TextInterruptPoll poll;
  while (pos < n) {
    // A match adds two segments at most, and the end one more.
    if (poll.should_stop_at(pos) || !make_room(out, 3)) return interrupted_error();
    // Bytes that start no added token are skipped up to a stretch at a time.
    const size_t skip_end = n - pos > kTextBytesPerInterruptPoll ? pos + kTextBytesPerInterruptPoll : n;
    while (pos < skip_end && !first_byte_[static_cast<unsigned char>(text[pos])]) ++pos;
    // If no candidate byte was found within this stretch, the loop starts over: it asks the
    // interruption check before the next stretch, or ends when pos reached n.
    if (pos == skip_end) continue;
    // Longest pattern starting at pos.
    uint32_t node = 0;
    // best keeps the last trie node on the walk that ends a pattern, which gives the longest
    // match. With patterns "ab" and "abc", text "abcd" at pos 0 gives best_end 3.
    int32_t best = -1;
    size_t best_end = 0;
    for (size_t k = pos; k < n; ++k) {
      const auto& next = nodes_[node].next;
      unsigned char b = static_cast<unsigned char>(text[k]);
      auto it = std::find_if(next.begin(), next.end(), [b](const auto& e) { return e.first == b; });
      if (it == next.end()) break;
      node = it->second;
      if (nodes_[node].pattern >= 0) {
        best = nodes_[node].pattern;
        best_end = k + 1;
      }
    }
    // No pattern ends here, even though this byte starts one, so the scan moves on by one byte.
    if (best < 0) {
      ++pos;
      continue;
    }
    size_t start = pos, stop = best_end;
    pos = best_end;  // matches never overlap, kept or not
    const AddedToken& flags = flags_[size_t(best)];
    // A single_word match is dropped if a word character touches either side. For "cat" in
    // "concat", the 'n' before it drops the match. pos has already moved past it, so those bytes
    // stay in the plain text.
    if (flags.single_word) {
      bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
      bool stop_space = stop == n || !starts_with_word(text.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // lstrip pulls start back over preceding white space, but never before start_offset, so the
    // token segment cannot overlap the previous segment.
    if (flags.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), start_offset);
    // rstrip extends the token segment over the white space that follows the match.
    if (flags.rstrip) stop += leading_space_len(text.substr(stop));
    if (start_offset < start) out.push_back({uint32_t(start_offset), uint32_t(start), Vocab::kNone});
    out.push_back({uint32_t(start), uint32_t(stop), ids_[size_t(best)]});
    start_offset = stop;
    // After rstrip, stop can lie past pos; scanning then resumes after the absorbed white space.
    if (pos < stop) pos = stop;
  }
  // The rest after the last token becomes a final plain segment. An empty text yields no segments
  // at all.
  if (start_offset < n) out.push_back({uint32_t(start_offset), uint32_t(n), Vocab::kNone});
  return {};
}

Status AddedVocabulary::build(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer) {
  // Special tokens first (each content once), then the other added tokens, as the format does.
  std::vector<AddedToken> specials, others;
  std::unordered_set<std::string> special_set;
  for (const auto& t : tokens)
    if (t.special && !t.content.empty() && special_set.insert(t.content).second) specials.push_back(t);
  auto find = [&](std::string_view c) -> std::optional<uint32_t> {
    for (const auto& [content, id] : map_)
      if (content == c) return id;
    return std::nullopt;
  };
  const uint32_t vocab = uint32_t(std::min<size_t>(model.vocab_size(), 0x7FFFFFFF));
  std::optional<uint32_t> max_id;
  for (const auto& t : tokens) {
    // A content that is empty or already registered is skipped, so the first occurrence of each
    // content fixes its id.
    if (t.content.empty() || find(t.content)) continue;
    std::optional<uint32_t> id = model.token_to_id(t.content);
    if (!id) {
      // The first content missing from the model takes id vocab. Later missing ones take max_id +
      // 1 once max_id has reached vocab. For example, with vocab 100 and a model id 5 registered
      // before, "X" gets 100 and then "Y" gets 101.
      if (!max_id) id = vocab;
      else id = (*max_id >= vocab || vocab == 0) ? *max_id + 1 : vocab;
      ++extra_;
    }
    map_.push_back({t.content, *id});
    if (!max_id || *id > *max_id) max_id = *id;
    // others keeps the non-special tokens, with duplicates already removed above, in the order in
    // which they first occur.
    if (!special_set.count(t.content)) others.push_back(t);
  }
  // Specials come first, and AddedMatcher::add keeps the first token for a given text, so within
  // one matcher a special token's flags win over those of a non-special token with the same
  // content.
  std::vector<AddedToken> all = specials;
  all.insert(all.end(), others.begin(), others.end());
  TextBuf buf, tmp;
  for (const auto& t : all) {
    std::optional<uint32_t> id = find(t.content);
    if (!id) id = model.token_to_id(t.content);
    if (!id) continue;
    // Tokens with normalized unset go to raw_, to be matched on the text before normalization. The
    // others pass through the normalizer first, so they match the normalized text.
    if (!t.normalized) {
      raw_.add(t.content, *id, &t);
      continue;
    }
    buf.clear();
    buf.s = t.content;
    if (normalizer)
      if (auto st = normalizer->normalize(buf, tmp); !st.ok()) return st;
    normalized_.add(buf.s, *id, &t);
  }
  return {};
}

// Linear search of map_ in insertion order.
std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  for (const auto& [c, id] : map_)
    if (c == content) return id;
  return std::nullopt;
}

}  // namespace zir::tok
