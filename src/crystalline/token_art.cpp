// TokenArt: insertion, lookup, removal with pruning of dead paths, and deep copies.
#include "crystalline/token_art.h"

#include <array>

namespace zir {

namespace {

constexpr int kKeyBytes = 4;

// Splits the id into its bytes, most significant first, so ids that share high bytes share a path
// prefix: 0x01020304 walks the children keyed 1, 2, 3 and then 4.
std::array<uint8_t, kKeyBytes> key_bytes(uint32_t token_id) {
  return {static_cast<uint8_t>(token_id >> 24), static_cast<uint8_t>(token_id >> 16),
          static_cast<uint8_t>(token_id >> 8), static_cast<uint8_t>(token_id)};
}

}  // namespace

std::unique_ptr<ArtNode> ArtNode::clone() const {
  auto copy = std::make_unique<ArtNode>();
  // Keep the source's hasher so the copy iterates in the same order.
  copy->children = decltype(children)(children.bucket_count(), children.hash_function());
  for (const auto& [byte, child] : children) copy->children.emplace(byte, child->clone());
  copy->doc_ids = doc_ids;
  return copy;
}

// clone returns a heap node, whose contents are moved into the root held by value; key_count_ is
// copied as is, since the clone holds the same sets.
TokenArt::TokenArt(const TokenArt& other) : key_count_(other.key_count_) {
  auto root = other.root_.clone();
  root_ = std::move(*root);
}

TokenArt& TokenArt::operator=(const TokenArt& other) {
  if (this != &other) {
    // The copy is built before anything of this tree changes, so a throw from clone leaves *this
    // as it was; the move assignment then takes over its nodes.
    TokenArt copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TokenArt::insert(uint32_t token_id, uint32_t doc) {
  ArtNode* node = &root_;
  try {
    for (uint8_t b : key_bytes(token_id)) {
      auto it = node->children.find(b);
      // The child is made before its entry, so that a failed allocation leaves no empty entry.
      if (it == node->children.end()) it = node->children.emplace(b, std::make_unique<ArtNode>()).first;
      node = it->second.get();
    }
  } catch (...) {
    prune(token_id);  // the nodes made for the path, which holds no set yet
    throw;
  }
  // Only the first set on a path counts a new key; adding a document already in the set leaves
  // both the set and key_count_ unchanged.
  if (!node->doc_ids) {
    node->doc_ids.emplace();
    ++key_count_;
  }
  node->doc_ids->add(doc);
}

void TokenArt::prune(uint32_t token_id) noexcept {
  const auto bytes = key_bytes(token_id);
  // parents[d] is the node whose child for bytes[d] was found; depth stops at the first missing
  // byte.
  std::array<ArtNode*, kKeyBytes> parents{};
  ArtNode* node = &root_;
  int depth = 0;
  for (; depth < kKeyBytes; ++depth) {
    auto it = node->children.find(bytes[depth]);
    if (it == node->children.end()) break;
    parents[depth] = node;
    node = it->second.get();
  }
  // Deletes from the deepest found node upward and stops at the first node that still holds a set
  // or has children, because every node above it leads to it.
  for (int d = depth - 1; d >= 0; --d) {
    auto it = parents[d]->children.find(bytes[d]);
    const ArtNode& child = *it->second;
    if (!child.children.empty() || child.doc_ids) break;
    parents[d]->children.erase(it);
  }
}

const Roaring* TokenArt::find(uint32_t token_id) const {
  const ArtNode* node = &root_;
  for (uint8_t b : key_bytes(token_id)) {
    auto it = node->children.find(b);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node->doc_ids ? &*node->doc_ids : nullptr;
}

Roaring TokenArt::get(uint32_t token_id) const {
  const Roaring* set = find(token_id);
  // An absent token gives an empty bitmap, so callers need no null check.
  return set ? *set : Roaring();
}

void TokenArt::remove(uint32_t token_id, uint32_t doc) {
  const auto bytes = key_bytes(token_id);
  std::array<ArtNode*, kKeyBytes> parents{};
  ArtNode* node = &root_;
  for (int d = 0; d < kKeyBytes; ++d) {
    auto it = node->children.find(bytes[d]);
    if (it == node->children.end()) return;
    parents[d] = node;
    node = it->second.get();
  }
  if (!node->doc_ids) return;
  // A document not in the set leaves the tree untouched.
  if (!node->doc_ids->removeChecked(doc)) return;
  if (!node->doc_ids->isEmpty() || !node->children.empty()) return;
  // Dropping the emptied set keeps present sets non-empty and makes the path dead, so prune can
  // then remove it.
  node->doc_ids.reset();
  --key_count_;
  prune(token_id);
}

}  // namespace zir
