// ZirEngine state without a model: the back-end name rule, construction defaults, the 13
// statistics over a populated crystalline index, and the index reset.
#include <malloc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/housekeeping.h"
#include "engine/indexing.h"
#include "engine/recall.h"
#include "engine/zir_engine.h"

namespace zir {
namespace {

TEST(BackendName, LowerCasesFullyAndComparesExactly) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"obx_dropin", "obx_dropin"},   {"OBX_DROPIN", "obx_dropin"},  {"Obx_DropIn", "obx_dropin"},
      {"obx_dropin ", "crystalline"}, {" obx_dropin", "crystalline"}, {"", "crystalline"},
      {"crystalline", "crystalline"}, {"other", "crystalline"},
      // U+0130 lower-cases to "i" + U+0307 under full mapping, so this is not the name.
      {"OBX_DROP\xC4\xB0N", "crystalline"},
      {"obx_dropin\n", "crystalline"},
  };
  for (const Case& c : cases) EXPECT_EQ(backend_from_name(c.name), c.expected) << c.name;
}

TEST(ZirEngineCreate, WithoutModelPath) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::string("OBX_DROPIN"));
  EXPECT_FALSE(engine.model.has_value());
  EXPECT_EQ(engine.backend, "obx_dropin");
  EXPECT_GT(engine.token_limit, 0u);
  EXPECT_TRUE(engine.doc_ids.empty());
  EXPECT_EQ(engine.crystalline.tokenizer, nullptr);
  for (const auto& [key, value] : engine_stats(engine)) EXPECT_EQ(value, 0u) << key;
  EXPECT_EQ(engine_stats(engine).size(), 13u);
}

TEST(ZirEngineCreate, MissingPathGivesNoModel) {
  ZirEngine engine = ZirEngine::create(std::string("/nonexistent/zir/model/dir"), std::nullopt);
  EXPECT_FALSE(engine.model.has_value());
  EXPECT_EQ(engine.backend, "crystalline");
}

TEST(EngineStats, CountsEveryField) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::nullopt);
  CrystallineIndex& ix = engine.crystalline;
  ix.index_document("d1", "Alpha beta beta");
  ix.index_document("d2", "gamma \xC3\xA9t\xC3\xA9 alpha");  // "gamma été alpha"
  ix.set_doc_embedding("d1", std::vector<float>(384, 0.5f));
  ix.set_passage_embeddings("d2", {std::vector<float>(384, 0.1f), std::vector<float>(384, 0.2f)});

  auto stats = engine_stats(engine);
  ASSERT_EQ(stats.size(), 13u);
  const uint64_t bytes = std::string("Alpha beta beta").size() + std::string("gamma \xC3\xA9t\xC3\xA9 alpha").size();
  EXPECT_EQ(stats.at("num_documents"), 2u);
  EXPECT_EQ(stats.at("total_tokens"), 2u + 3u);  // distinct words per document
  EXPECT_EQ(stats.at("total_chars"), bytes);
  EXPECT_EQ(stats.at("text_store_bytes"), bytes);
  EXPECT_EQ(stats.at("embeddings_cached"), 1u);
  EXPECT_EQ(stats.at("passage_embeddings_docs"), 1u);
  EXPECT_EQ(stats.at("passage_embeddings_total"), 2u);
  EXPECT_EQ(stats.at("inverted_index_entries"), 4u);   // alpha, beta, gamma, été
  EXPECT_EQ(stats.at("inverted_index_postings"), 5u);  // alpha is in both documents
  EXPECT_EQ(stats.at("art_size"), 0u);                 // no tokenizer: no token ids
  EXPECT_EQ(stats.at("text_store_docs"), 2u);
  EXPECT_EQ(stats.at("doc_id_registry_size"), 2u);
  EXPECT_EQ(stats.at("storage_persistent"), 0u);
}

TEST(ResetIndexes, EmptiesIndexesKeepsSettings) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::string("obx_dropin"));
  engine.doc_ids = {"a", "a"};
  engine.crystalline.index_document("a", "some text");
  engine.crystalline.view16_scale = 0.7f;
  const uint64_t limit = engine.token_limit;
  engine.reset_indexes();
  EXPECT_TRUE(engine.doc_ids.empty());
  EXPECT_TRUE(engine.crystalline.doc_ids.empty());
  EXPECT_FLOAT_EQ(engine.crystalline.view16_scale, 0.7f);
  EXPECT_EQ(engine.backend, "obx_dropin");
  EXPECT_EQ(engine.token_limit, limit);
  for (const auto& [key, value] : engine_stats(engine)) EXPECT_EQ(value, 0u) << key;
}

// Bytes the allocator has handed out and not taken back (heap blocks and mapped chunks).
size_t allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(ResetIndexes, GivesTheMemoryBack) {
  // A sanitizer's allocator replaces malloc, and the C library's counters then stay at zero.
  if (allocated_bytes() == 0) GTEST_SKIP() << "mallinfo2 does not see this process's allocator";
  const size_t before = allocated_bytes();
  {
    ZirEngine engine = ZirEngine::create(std::nullopt, std::nullopt);
    const size_t empty = allocated_bytes();
    for (int i = 0; i < 20000; ++i) {
      index_document(engine, "doc-" + std::to_string(i),
                     "paragraph " + std::to_string(i) + " about word" + std::to_string(i % 997) + " and term" +
                         std::to_string(i % 89) + " with some ordinary filler text",
                     std::nullopt);
    }
    RecallArgs args;
    args.query = "word17 term3 filler";
    ASSERT_FALSE(recall(engine, args).empty());  // the recall cache holds its own tables too
    const size_t full = allocated_bytes();
    ASSERT_GT(full, empty + (size_t{4} << 20));
    engine.reset_indexes();
    const size_t cleared = allocated_bytes();
    // Nearly all of it is back: what stays is the empty engine and its settings.
    EXPECT_LT(cleared, empty + (full - empty) / 20) << "empty " << empty << ", full " << full;
    EXPECT_EQ(recall(engine, args).size(), 0u);
  }
  EXPECT_LT(allocated_bytes(), before + (size_t{1} << 20));
}

TEST(Housekeeping, GettersAndSetBackend) {
  ZirEngine engine = ZirEngine::create(std::nullopt, std::nullopt);
  engine.doc_ids = {"x", "x", "y"};
  engine.crystalline.index_document("x", "one");
  EXPECT_EQ(doc_count(engine), 3u);
  EXPECT_EQ(get_doc_ids(engine), std::vector<std::string>{"x"});
  EXPECT_FALSE(has_model(engine));
  set_backend(engine, "OBX_dropin");
  EXPECT_EQ(get_backend(engine), "obx_dropin");
  set_backend(engine, "nope");
  EXPECT_EQ(get_backend(engine), "crystalline");
  EXPECT_EQ(doc_count(engine), 3u);  // switching moves nothing
}

}  // namespace
}  // namespace zir
