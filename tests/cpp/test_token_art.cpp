// Unit tests of the token tree: insertion, lookup, removal with pruning, key paths and copies,
// plus a randomized comparison against a plain map of sets. Documents are the index's dense
// document numbers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "crystalline/token_art.h"

using zir::ArtNode;
using zir::TokenArt;

namespace {

using Docs = std::set<uint32_t>;

Docs as_set(const Roaring& s) { return {s.begin(), s.end()}; }

size_t depth_of_tree(const ArtNode& n) {
  size_t d = 0;
  for (const auto& [b, c] : n.children) d = std::max(d, 1 + depth_of_tree(*c));
  return d;
}

}  // namespace

TEST(TokenArt, InsertTwiceKeepsOneEntry) {
  TokenArt art;
  art.insert(7, 1);
  art.insert(7, 1);
  EXPECT_EQ(as_set(art.get(7)), Docs{1});
  EXPECT_EQ(art.key_count(), 1u);
  EXPECT_EQ(depth_of_tree(art.root()), 4u);
}

TEST(TokenArt, DistinctPaths) {
  TokenArt art;
  for (uint32_t id : {0u, 255u, 256u, 4294967295u}) art.insert(id, id / 2);
  EXPECT_EQ(art.key_count(), 4u);
  for (uint32_t id : {0u, 255u, 256u, 4294967295u})
    EXPECT_EQ(as_set(art.get(id)), Docs{id / 2});
  EXPECT_TRUE(art.get(1).isEmpty());
  EXPECT_TRUE(art.get(65536).isEmpty());

  TokenArt two;
  two.insert(1, 4);
  two.insert(16777216, 5);  // first byte 1 versus 0: separate subtrees
  EXPECT_EQ(two.root().children.size(), 2u);
}

TEST(TokenArt, RemoveNoOpsAndPruning) {
  TokenArt art;
  art.insert(1000, 1);
  art.remove(1000, 2);  // document the token does not have
  art.remove(1001, 1);  // token the tree does not have
  art.remove(5u << 24, 1);
  EXPECT_EQ(art.key_count(), 1u);
  EXPECT_EQ(as_set(art.get(1000)), Docs{1});

  art.insert(1001, 1);  // shares the first three bytes with 1000
  art.remove(1001, 1);
  EXPECT_EQ(art.key_count(), 1u);
  EXPECT_TRUE(art.get(1001).isEmpty());
  // The depth-3 node keeps exactly one child (the one of 1000).
  const ArtNode* n = &art.root();
  for (int d = 0; d < 3; ++d) {
    ASSERT_EQ(n->children.size(), 1u);
    n = n->children.begin()->second.get();
  }
  EXPECT_EQ(n->children.size(), 1u);

  art.remove(1000, 1);
  EXPECT_EQ(art.key_count(), 0u);
  EXPECT_TRUE(art.root().children.empty());
  EXPECT_TRUE(art.get(1000).isEmpty());
}

TEST(TokenArt, CopyIsIndependent) {
  TokenArt art;
  art.insert(1234, 1);
  art.insert(1234, 2);
  TokenArt copy(art);
  copy.remove(1234, 1);
  copy.insert(99999, 3);
  EXPECT_EQ(as_set(art.get(1234)), (Docs{1, 2}));
  EXPECT_TRUE(art.get(99999).isEmpty());
  EXPECT_EQ(art.key_count(), 1u);
  EXPECT_EQ(copy.key_count(), 2u);
  // A copied set iterates in its source's order.
  TokenArt again(art);
  std::vector<uint32_t> a(art.find(1234)->begin(), art.find(1234)->end());
  std::vector<uint32_t> b(again.find(1234)->begin(), again.find(1234)->end());
  EXPECT_EQ(a, b);
}

TEST(TokenArt, RandomOperationsMatchReference) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> op(0, 2);
  std::uniform_int_distribution<uint32_t> tok(0, 40);
  std::uniform_int_distribution<int> doc(0, 5);
  TokenArt art;
  std::map<uint32_t, Docs> ref;
  for (int i = 0; i < 5000; ++i) {
    // Spread the small ids over all four bytes.
    uint32_t t = tok(rng);
    t = (t & 3) | ((t >> 2 & 3) << 8) | ((t >> 4 & 3) << 24);
    const uint32_t d = static_cast<uint32_t>(doc(rng)) * 70000;  // some numbers past one Roaring chunk
    if (op(rng) < 2) {
      art.insert(t, d);
      ref[t].insert(d);
    } else {
      art.remove(t, d);
      auto it = ref.find(t);
      if (it != ref.end()) {
        it->second.erase(d);
        if (it->second.empty()) ref.erase(it);
      }
    }
    ASSERT_EQ(art.key_count(), ref.size());
  }
  for (uint32_t t = 0; t < 64; ++t) {
    uint32_t id = (t & 3) | ((t >> 2 & 3) << 8) | ((t >> 4 & 3) << 24);
    auto it = ref.find(id);
    EXPECT_EQ(as_set(art.get(id)), it == ref.end() ? Docs{} : it->second);
  }
  for (auto& [t, docs] : ref)
    for (uint32_t d : Docs(docs)) art.remove(t, d);
  EXPECT_EQ(art.key_count(), 0u);
  EXPECT_TRUE(art.root().children.empty());
}
