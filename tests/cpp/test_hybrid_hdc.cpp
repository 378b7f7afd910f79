// The hybrid engine's hyperdimensional part: init_hdc replaces the state, attribute documents
// need a state, and a document batch registers each new document's first passage row as its
// OBX entity (also for inconsistent batches: missing or huge passage counts, a short last row).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "obx_dropin/hybrid_engine.h"

namespace zir {
namespace {

// Every passage row is kDim floats long, so row r of a flat buffer starts at float r * kDim.
constexpr uint64_t kDim = 384;

// The same seed always yields the same floats, which is why the test can rebuild a row and compare
// it with a stored entity.
std::vector<float> rows(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd;
  std::vector<float> flat(n * kDim);
  for (auto& x : flat) x = nd(gen);
  return flat;
}

// This recomputes the projection of len floats starting at the given row with the state's own
// projection; passing len below kDim reproduces a short last row. It requires h.hdc to be set.
std::vector<uint64_t> projection(const HybridEngine& h, const std::vector<float>& flat, size_t row, size_t len = kDim) {
  return h.hdc->project(std::span<const float>(flat).subspan(row * kDim, len))->words;
}

// An id with no entity row gives an empty vector, so a missing registration fails the equality
// check against any projection with words.
std::vector<uint64_t> entity(const HybridEngine& h, const std::string& id) {
  auto row = h.hdc->entities.find(id);
  return row ? h.hdc->entities.vector(*row).words : std::vector<uint64_t>{};
}

TEST(HybridHdc, InitAndAttributeDocuments) {
  // add_hdc_document is expected to do nothing while no state exists. The later init_hdc call must
  // clear doc vectors, item memory and entities alike.
  HybridEngine h = HybridEngine::create(kDim, std::vector<float>(kDim, 0.0f));
  h.add_hdc_document("d", std::vector<HdcAttribute>{{"k", "v"}});
  EXPECT_FALSE(h.hdc.has_value()) << "no state: nothing stored";
  h.init_hdc();
  ASSERT_TRUE(h.hdc && h.hdc->ssp_ready);
  h.add_hdc_document("d", std::vector<HdcAttribute>{{"k", "v"}});
  h.hdc->register_entity("e", std::vector<float>(kDim, 1.0f));
  EXPECT_EQ(h.hdc->doc_vectors.size(), 1u);
  EXPECT_EQ(h.hdc->item_memory.size(), 2u);
  h.init_hdc();
  EXPECT_TRUE(h.hdc->doc_vectors.empty());
  EXPECT_TRUE(h.hdc->item_memory.empty());
  EXPECT_TRUE(h.hdc->entities.empty());
}

TEST(HybridHdc, BatchRegistersFirstPassages) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* label;
    std::vector<std::string> ids;
    std::vector<uint64_t> counts;
    size_t full_rows;
    size_t extra_floats;                                      // a short last row of this many floats
    std::vector<std::pair<std::string, size_t>> want;         // id -> row it is projected from
  };
  // In "counts 3 and 2", a starts at row 0 and b at 0+3=3. In "rows run out", c would start at row
  // 4, past the 3 rows given, so only a and b are registered.
  const Case cases[] = {
      {"counts 3 and 2", {"a", "b"}, {3, 2}, 5, 0, {{"a", 0}, {"b", 3}}},
      {"a zero count shares the next row", {"a", "b", "c"}, {0, 1, 1}, 2, 0, {{"a", 0}, {"b", 0}, {"c", 1}}},
      {"rows run out", {"a", "b", "c"}, {2, 2, 2}, 3, 0, {{"a", 0}, {"b", 2}}},
      {"huge count saturates", {"a", "b"}, {huge, 1}, 3, 0, {{"a", 0}}},
      {"missing counts stop after the document", {"a", "b", "c"}, {1}, 3, 0, {{"a", 0}, {"b", 1}}},
      {"short last row", {"a", "b"}, {1, 1}, 1, 100, {{"a", 0}, {"b", 1}}},
      {"repeated id keeps the later row", {"a", "a"}, {1, 1}, 2, 0, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    HybridEngine h = HybridEngine::create(kDim, std::vector<float>(kDim, 0.0f));
    h.init_hdc();
    std::vector<float> flat = rows(c.full_rows + 1, 3);
    // The buffer keeps full_rows whole rows plus extra_floats floats of one more row; these are
    // the same values rows() produced for that prefix.
    flat.resize(c.full_rows * kDim + c.extra_floats);
    std::vector<std::vector<std::string>> words(c.ids.size(), std::vector<std::string>{"word"});
    h.add_docs(c.ids, flat, c.counts, std::vector<float>(c.ids.size(), 1.0f), words);
    EXPECT_EQ(h.hdc->entities.size(), c.want.size()) << c.label;
    for (const auto& [id, row] : c.want) {
      // The wanted row equal to full_rows is the short row, so it is projected from only
      // extra_floats floats.
      size_t len = row == c.full_rows ? c.extra_floats : kDim;
      EXPECT_EQ(entity(h, id), projection(h, flat, row, len)) << c.label << ": " << id;
    }
  }
}

TEST(HybridHdc, BatchWithoutStateRegistersNothing) {
  HybridEngine h = HybridEngine::create(kDim, std::vector<float>(kDim, 0.0f));
  h.add_docs({"a"}, rows(1, 4), {1}, {1.0f}, {{"word"}});
  EXPECT_FALSE(h.hdc.has_value());
  // Documents added before init_hdc stay without an entity, because the new state starts empty.
  h.init_hdc();
  EXPECT_TRUE(h.hdc->entities.empty()) << "documents added before the state have no entity";
}

}  // namespace
}  // namespace zir
