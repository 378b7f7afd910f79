// TokenArt: the crystalline index's token tree, a radix tree over the four bytes of a 32-bit
// token id (most significant first) whose depth-4 nodes hold the set of documents with the token,
// as the index's dense document numbers in a Roaring bitmap (see CrystallineIndex::doc_name).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <roaring/roaring.hh>

#include "common/seeded_hash.h"

namespace zir {

// One level of the tree. Invariants: a present doc_ids set is never empty; nodes at depth 1..3
// always have a child; only depth-4 nodes hold doc_ids.
struct ArtNode {
  IntMap<uint8_t, std::unique_ptr<ArtNode>> children;  // next key byte -> child
  std::optional<Roaring> doc_ids;                       // present only where a token id ends

  ArtNode() = default;
  ArtNode(ArtNode&&) noexcept = default;
  ArtNode& operator=(ArtNode&&) noexcept = default;

  // Deep, independent copy of this node and everything below it (same hasher seeds, so the
  // copy iterates in the same order).
  std::unique_ptr<ArtNode> clone() const;
};

class TokenArt {
 public:
  TokenArt() = default;
  TokenArt(TokenArt&&) noexcept = default;
  TokenArt& operator=(TokenArt&&) noexcept = default;
  TokenArt(const TokenArt& other);
  TokenArt& operator=(const TokenArt& other);

  // Records that the document contains the token (inserting the same pair twice changes nothing).
  // When it throws, the tree is as it was.
  void insert(uint32_t token_id, uint32_t doc);
  // A copy of the documents recorded for the token; empty when it has none.
  Roaring get(uint32_t token_id) const;
  // The recorded set itself, or nullptr: read-only access for callers that need no copy.
  const Roaring* find(uint32_t token_id) const;
  // Forgets that the document contains the token and prunes the path when it became dead.
  void remove(uint32_t token_id, uint32_t doc);

  // Number of distinct token ids with at least one document.
  uint64_t key_count() const { return key_count_; }
  const ArtNode& root() const { return root_; }

 private:
  // Removes the nodes of the token's path that hold no set and lead to none, deepest first.
  void prune(uint32_t token_id) noexcept;

  ArtNode root_;
  uint64_t key_count_ = 0;
};

}  // namespace zir
