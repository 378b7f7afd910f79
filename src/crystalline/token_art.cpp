// TokenArt: insertion, lookup, removal with pruning of dead paths, and deep copies.
#include "crystalline/token_art.h"

#include <array>

namespace zir {

namespace {

constexpr int kKeyBytes = 4;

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

TokenArt::TokenArt(const TokenArt& other) : key_count_(other.key_count_) {
  auto root = other.root_.clone();
  root_ = std::move(*root);
}

TokenArt& TokenArt::operator=(const TokenArt& other) {
  if (this != &other) {
    TokenArt copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TokenArt::insert(uint32_t token_id, uint32_t doc) {
  ArtNode* node = &root_;
  for (uint8_t b : key_bytes(token_id)) {
    auto& slot = node->children[b];
    if (!slot) slot = std::make_unique<ArtNode>();
    node = slot.get();
  }
  if (!node->doc_ids) {
    node->doc_ids.emplace();
    ++key_count_;
  }
  node->doc_ids->add(doc);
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
  if (!node->doc_ids->removeChecked(doc)) return;
  if (!node->doc_ids->isEmpty() || !node->children.empty()) return;
  node->doc_ids.reset();
  --key_count_;
  for (int d = kKeyBytes - 1; d >= 0; --d) {
    auto it = parents[d]->children.find(bytes[d]);
    const ArtNode& child = *it->second;
    if (!child.children.empty() || child.doc_ids) break;
    parents[d]->children.erase(it);
  }
}

}  // namespace zir
