// The hyperdimensional state below the engine: the hyperplanes against one sequential generator
// walk, the projection kernels of every instruction set against a plain in-order dot product,
// the similarity's length rule, attribute bundles, item memory, OBX recall against a brute-force
// ranking, and the packed export and import (partial words, the 10,000-bit cap).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_level.h"
#include "obx_dropin/hdc_state.h"
#include "obx_dropin/ssp_project.h"

namespace zir {
namespace {

// Every test here reads the one hyperplane table through this helper; HdcState::create is checked
// below to point at this same object.
const SspHyperplanes& planes() { return ssp_hyperplanes(); }

// The plain rule: component j of plane p from draws 2(384p + j) and 2(384p + j) + 1.
float reference_component(ChaChaStream& rng) {
  // The top 53 bits of a 64-bit draw, scaled by 2^-53, give a double in [0, 1) in which every
  // value is exact.
  double u1 = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
  // A draw of exactly 0 would make log(u1) infinite; the floor caps the radius at sqrt(-2 ln
  // 1e-10), about 6.79.
  if (u1 < 1e-10) u1 = 1e-10;
  double u2 = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
  // Box-Muller, cosine branch only: each component uses two 64-bit draws and no sine partner is
  // kept, so plane p starts 768 draws after plane p - 1.
  return static_cast<float>(std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * 6.283185307179586));
}

TEST(SspHyperplanes, MatchOneSequentialStream) {
  // One unbroken stream across all 20 × kSspDim components shows the planes are laid out back to
  // back, with no re-seeding between components or planes.
  ChaChaStream rng(kSspSeed, 12);
  for (size_t p = 0; p < 20; ++p)
    for (size_t j = 0; j < kSspDim; ++j) ASSERT_EQ(planes().component(p, j), reference_component(rng)) << p << "," << j;
  // The last plane: the stream from word 4 * 384 * 9999 on (block 96 * 9999).
  ChaChaStream tail(kSspSeed, 12, 0, 96 * 9999);
  // Each plane uses 768 64-bit draws, which is 1,536 32-bit words or 96 ChaCha blocks of 16 words.
  // A stream positioned at block 96 × 9999 must therefore reproduce the last plane exactly.
  for (size_t j = 0; j < kSspDim; ++j) ASSERT_EQ(planes().component(9999, j), reference_component(tail)) << j;
  EXPECT_EQ(HdcState::create().hyperplanes, &planes()) << "one shared copy";
  // Two separate create() calls also share the pointer, so no state owns a private table.
  EXPECT_EQ(HdcState::create().hyperplanes, HdcState::create().hyperplanes);
}

// Stored-format pin: these values come from the NumPy reference (tests/python/ssp_reference.py),
// written from the generator rules alone. A change of seed, draw order or arithmetic fails here.
TEST(SspHyperplanes, PinnedComponents) {
  // Hex float literals fix exact bit patterns, so the EXPECT_EQ below compares floats with no
  // decimal rounding in between.
  const float plane0[] = {-0x1.818178p-1f, 0x1.8b1896p+0f, -0x1.6a12f6p-1f, -0x1.0ec35ap+0f};
  const float plane9999[] = {0x1.c6113cp-2f, -0x1.61aab6p+0f, -0x1.2519ccp+1f, 0x1.0eaaecp+0f};
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(planes().component(0, j), plane0[j]) << j;
    EXPECT_EQ(planes().component(9999, j), plane9999[j]) << j;
  }
}

// Bit i = (sum over k < m of plane_i[k] * e[k], in order from -0.0) > 0.
std::vector<uint64_t> reference_projection(const std::vector<float>& e) {
  // Bit i of the result lands in word i / 64 at position i % 64, the packing the kernels must
  // produce.
  std::vector<uint64_t> words(kHdcWords, 0);
  // Only the first kSspDim components take part; a row of length 1 reduces every sum to a single
  // product.
  size_t m = std::min(e.size(), kSspDim);
  for (size_t i = 0; i < kSspPlanes; ++i) {
    // -0.0 is the exact additive identity, so the first sum equals the first product, and an empty
    // row stays at -0.0, which sets no bit.
    volatile float acc = -0.0f;  // volatile: one rounding per product and per sum
    for (size_t k = 0; k < m; ++k) {
      volatile float prod = planes().component(i, k) * e[k];
      acc = acc + prod;
    }
    // The strict > clears the bit for zero, negative and NaN sums alike, since NaN compares false.
    if (acc > 0.0f) words[i / 64] |= uint64_t{1} << (i % 64);
  }
  return words;
}

std::vector<float> random_embedding(std::mt19937& gen, size_t n) {
  std::normal_distribution<float> nd;
  std::vector<float> e(n);
  for (auto& x : e) x = nd(gen);
  return e;
}

TEST(SspProjection, EveryKernelMatchesInOrderSums) {
  std::mt19937 gen(7);
  std::vector<std::vector<float>> rows;
  // The lengths cover a full row, the shortest row, a partial row, one short of full, and one
  // longer than kSspDim that the clamp at the kernel call cuts back.
  for (size_t n : {384, 1, 100, 383, 500}) rows.push_back(random_embedding(gen, n));
  // A row whose sums sit near zero: tiny values mixed with cancelling pairs.
  std::vector<float> near_zero(384);
  // Magnitudes of 1e-20 to 7e-20 with alternating signs keep each plane sum near zero, where its
  // sign depends on the exact rounding order, so any reordering in a kernel shows up.
  for (size_t k = 0; k < 384; ++k) near_zero[k] = (k % 2 ? 1e-20f : -1e-20f) * static_cast<float>(k % 7 + 1);
  rows.push_back(near_zero);

  struct Variant {
    CpuLevel level;
    SspTileKernel kernel;
  };
  const Variant variants[] = {{CpuLevel::Scalar, ssp_tile_kernel_scalar()},
                              {CpuLevel::Avx2, ssp_tile_kernel_avx2()},
                              {CpuLevel::Avx512, ssp_tile_kernel_avx512()}};
  for (const auto& row : rows) {
    const auto want = reference_projection(row);
    for (const auto& v : variants) {
      // Kernels needing a higher instruction set than this CPU reports are skipped; this relies on
      // the enum order Scalar < Avx2 < Avx512.
      if (static_cast<int>(v.level) > static_cast<int>(detected_cpu_level())) continue;
      std::vector<uint64_t> got(kHdcWords, 0);
      // The kernel runs over plane groups 0 to kSspGroups with the row length clamped to kSspDim,
      // and its words must equal the in-order reference bit for bit.
      v.kernel(planes(), 0, kSspGroups, row.data(), 0, std::min(row.size(), kSspDim), 1, got.data(), 0);
      ASSERT_EQ(got, want) << cpu_level_name(v.level) << " length " << row.size();
    }
  }

  // A batch (pool tasks, row blocks and their remainders) gives every row's single projection.
  const size_t count = 203;
  std::vector<float> flat;
  for (size_t r = 0; r < count; ++r) {
    auto e = random_embedding(gen, 384);
    flat.insert(flat.end(), e.begin(), e.end());
  }
  std::vector<uint64_t> batch(count * kHdcWords);
  ssp_project_rows(planes(), flat.data(), 384, 384, count, batch.data(), kHdcWords);
  for (size_t r : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{202}}) {
    std::vector<float> e(flat.begin() + r * 384, flat.begin() + (r + 1) * 384);
    EXPECT_EQ(std::vector<uint64_t>(batch.begin() + r * kHdcWords, batch.begin() + (r + 1) * kHdcWords),
              reference_projection(e))
        << r;
  }
}

TEST(SspProjection, DegenerateEmbeddingsGiveNoBits) {
  HdcState s = HdcState::create();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every case makes every plane sum zero or NaN. In {nan, 1, 2} the NaN first term alone poisons
  // all 10,000 sums.
  const std::vector<std::vector<float>> cases = {{}, std::vector<float>(384, 0.0f), std::vector<float>(384, -0.0f),
                                                 std::vector<float>(384, nan), {nan, 1.0f, 2.0f}};
  for (const auto& e : cases) {
    auto v = s.project(e);
    ASSERT_TRUE(v.has_value());
    // Even an empty embedding gives a full-length vector, not a short one.
    EXPECT_EQ(v->bits, kHdcBits);
    EXPECT_EQ(v->words.size(), kHdcWords);
    EXPECT_EQ(v->count_ones(), 0u) << "length " << e.size();
    // An all-zero vector still has similarity 1 with itself.
    EXPECT_EQ(hamming_similarity(*v, *v), 1.0f);
  }
  // Components past the 384th are never read.
  std::mt19937 gen(3);
  auto e = random_embedding(gen, 384);
  auto longer = e;
  // The appended 1e30 would dominate every sum if index 384 were read.
  longer.push_back(1e30f);
  EXPECT_EQ(s.project(e)->words, s.project(longer)->words);
  // A default-constructed state has no hyperplanes, so project returns an empty optional; only
  // create() supplies them.
  EXPECT_FALSE(HdcState{}.project(e).has_value()) << "no hyperplanes, no projection";
}

Hypervector bits_from(const std::string& pattern) {
  Hypervector v;
  // Character k becomes bit k; only '1' sets it, and the vector length equals the pattern length.
  for (char c : pattern) v.push(c == '1');
  return v;
}

TEST(HammingSimilarity, LengthRule) {
  std::mt19937_64 gen(11);
  Hypervector a = Hypervector::zeros(kHdcBits);
  for (auto& w : a.words) w = gen();
  // 10,000 = 156 × 64 + 16, so only the low 16 bits of the 157th word lie inside the vector; the
  // mask clears the rest.
  a.words.back() &= word_mask(kHdcWords - 1, kHdcBits);
  Hypervector complement = a;
  // The complement also sets the padding bits; the length rule must ignore them for the 0.0 case
  // to hold.
  for (auto& w : complement.words) w = ~w;
  const float ones = static_cast<float>(a.count_ones());
  struct Case {
    const char* label;
    Hypervector x, y;
    float want;
  };
  // 13 whole words are exactly 832 bits, so the cut falls on a word boundary.
  Hypervector short_b = a;  // first 832 bits equal, then b ends
  short_b.words.resize(13);
  short_b.bits = 832;
  size_t tail_ones = 0;
  // Past b's end, a's ones count as differences, as if b held zeros there.
  for (size_t i = 832; i < kHdcBits; ++i) tail_ones += a.get(i);
  // Expected values use the form d / -10000 + 1; EXPECT_EQ compares exactly, so this rounding must
  // match hamming_similarity's. The 4-bit pair differs in 2 bits, which gives 1 - 2/10000 =
  // 0.9998.
  const Case cases[] = {
      {"equal", a, a, 1.0f},
      {"complement", a, complement, 0.0f},
      {"empty b", a, Hypervector{}, ones / -10000.0f + 1.0f},
      {"b ends early", a, short_b, static_cast<float>(tail_ones) / -10000.0f + 1.0f},
      {"b longer: its extra bits ignored", short_b, a, 1.0f},
      {"short vectors still divide by 10,000", bits_from("1100"), bits_from("1010"), 2.0f / -10000.0f + 1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(hamming_similarity(c.x, c.y), c.want) << c.label;

  // Bits above a vector's length in its last word never count.
  Hypervector dirty = a;
  // The padding is dirtied on one side only, and both argument orders must still give 1.
  dirty.words.back() |= ~word_mask(kHdcWords - 1, kHdcBits);
  EXPECT_EQ(hamming_similarity(dirty, a), 1.0f);
  EXPECT_EQ(hamming_similarity(a, dirty), 1.0f);
}

TEST(HdcAttributes, MajorityBundleOfBoundPairs) {
  HdcState s = HdcState::create();
  // A bound pair is the XOR of the key's and the value's item vectors.
  auto bound = [&](const char* k, const char* v) {
    Hypervector b = s.item_vector(k);
    b.xor_with(s.item_vector(v));
    return b;
  };
  s.add_hdc_document("one", std::vector<HdcAttribute>{{"color", "red"}});
  EXPECT_EQ(s.doc_vectors.at("one").words, bound("color", "red").words);

  s.add_hdc_document("two", std::vector<HdcAttribute>{{"color", "red"}, {"size", "big"}});
  Hypervector both = bound("color", "red");
  Hypervector other = bound("size", "big");
  // With two pairs a majority needs both votes and a tie gives 0, which is exactly a bitwise AND.
  for (size_t w = 0; w < kHdcWords; ++w) both.words[w] &= other.words[w];
  EXPECT_EQ(s.doc_vectors.at("two").words, both.words) << "even count: a tie gives 0";

  s.add_hdc_document("three", std::vector<HdcAttribute>{{"color", "red"}, {"size", "big"}, {"shape", "round"}});
  Hypervector third = bound("shape", "round");
  for (size_t i = 0; i < kHdcBits; ++i) {
    // With three pairs a bit is set when at least 2 of the 3 bound vectors have it.
    int votes = bound("color", "red").get(i) + other.get(i) + third.get(i);
    ASSERT_EQ(s.doc_vectors.at("three").get(i), votes >= 2) << i;
  }

  // Re-adding an id replaces its vector; with no pairs the result is all zeros at the full 10,000
  // bits.
  s.add_hdc_document("one", {});
  EXPECT_EQ(s.doc_vectors.at("one").count_ones(), 0u) << "no pairs: zeros, replacing the earlier vector";
  EXPECT_EQ(s.doc_vectors.at("one").bits, kHdcBits);
}

TEST(HdcAttributes, ItemMemoryIsStablePerStringAndCaseSensitive) {
  HdcState s = HdcState::create();
  Hypervector apple = s.item_vector("apple");
  EXPECT_EQ(s.item_vector("apple").words, apple.words);
  EXPECT_NE(s.item_vector("Apple").words, apple.words);
  // Only distinct strings enter item memory: "apple" twice plus "Apple" makes 2.
  EXPECT_EQ(s.item_memory.size(), 2u);
  // Random vectors are roughly balanced and differ from draw to draw.
  Hypervector r = random_hypervector();
  // 10,000 fair bits have a standard deviation of 50 ones, so ±300 allows six deviations.
  EXPECT_NEAR(static_cast<double>(r.count_ones()), 5000.0, 300.0);
  EXPECT_NE(random_hypervector().words, r.words);
  EXPECT_EQ(r.words.back() & ~word_mask(kHdcWords - 1, kHdcBits), 0u);
}

// Ranking by the rule itself: every entity, similarity by hamming_similarity, stable sort.
std::vector<SearchHit> brute_force_recall(const HdcState& s, const std::vector<float>& q, size_t top_k, float threshold) {
  // The dereference assumes s has hyperplanes, which create() gives.
  Hypervector qv = *s.project(q);
  std::vector<SearchHit> hits;
  for (size_t r = 0; r < s.entities.size(); ++r) {
    float sim = hamming_similarity(qv, s.entities.vector(r));
    // The threshold is inclusive; a NaN threshold keeps nothing because >= with NaN is false.
    if (sim >= threshold) hits.push_back({s.entities.id(r), sim});
  }
  // A stable sort leaves equal scores in row order, so recall_top_k must order ties the same way
  // for expect_same to pass.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

void expect_same(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc_id, want[i].doc_id) << label << " #" << i;
    // Scores are compared exactly, not within a tolerance.
    EXPECT_EQ(got[i].score, want[i].score) << label << " #" << i;
  }
}

TEST(ObxRecall, MatchesBruteForceRanking) {
  HdcState s = HdcState::create();
  std::mt19937 gen(5);
  // Enough entities for several pool tasks; some duplicates (ties) and some short imports.
  const size_t n = 5000;
  std::vector<std::string> ids;
  std::vector<float> flat;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back("e" + std::to_string(i));
    auto e = random_embedding(gen, 384);
    // Rows 7, 507, …, 4507 copy their predecessor: 10 duplicate pairs whose scores always tie.
    if (i % 500 == 7) e.assign(flat.end() - 384, flat.end());  // same vector as its predecessor
    flat.insert(flat.end(), e.begin(), e.end());
  }
  s.register_entities_batch(ids, flat);
  // These add two entities with short lengths (0 bits and, as the packed test shows, 832 bits),
  // for 5,002 in all.
  std::vector<PackedEntity> imports = {{"short", std::vector<uint8_t>(100, 0xA5)}, {"empty", {}}};
  s.import_packed(imports);

  // The query is row 1234 exactly; neither 1234 nor 1235 is 7 mod 500, so no other row copies it.
  std::vector<float> q(flat.begin() + 384 * 1234, flat.begin() + 384 * 1235);
  for (float noise_scale : {0.0f, 0.5f}) {
    std::vector<float> query = q;
    for (auto& x : query) x += noise_scale * std::normal_distribution<float>()(gen);
    struct Case {
      size_t top_k;
      float threshold;
    };
    // The cases are: a normal cut, a single hit, top_k beyond the entity count, a threshold
    // filter, and exact matches only.
    for (Case c : {Case{10, 0.0f}, Case{1, 0.0f}, Case{n + 10, 0.0f}, Case{50, 0.52f}, Case{n, 1.0f}}) {
      std::string label = "noise " + std::to_string(noise_scale) + " top_k " + std::to_string(c.top_k) + " threshold " +
                          std::to_string(c.threshold);
      expect_same(s.recall_top_k(query, c.top_k, c.threshold), brute_force_recall(s, query, c.top_k, c.threshold), label);
    }
  }
  auto top = s.recall_top_k(q, 1, 0.0f);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].doc_id, "e1234");
  EXPECT_EQ(top[0].score, 1.0f);
  // Similarities are never below 0, so threshold 0 keeps the 5,000 rows and both imports.
  EXPECT_EQ(s.recall_top_k(q, n + 2, 0.0f).size(), n + 2) << "threshold 0 keeps every entity";
}

TEST(ObxRecall, EmptyResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> q(384, 0.1f);
  HdcState empty = HdcState::create();
  EXPECT_TRUE(empty.recall_top_k(q, 5, 0.0f).empty());
  HdcState s = HdcState::create();
  s.register_entity("a", q);
  EXPECT_TRUE(s.recall_top_k(q, 0, 0.0f).empty());
  // NaN fails every >= test, so no hit passes.
  EXPECT_TRUE(s.recall_top_k(q, 5, nan).empty());
  EXPECT_TRUE(s.recall_top_k(q, 5, 1.0001f).empty());
  EXPECT_EQ(s.recall_top_k(q, 5, 1.0f).size(), 1u);
  // The largest top_k and a -inf threshold still return the one entity.
  EXPECT_EQ(s.recall_top_k(q, std::numeric_limits<uint64_t>::max(), -std::numeric_limits<float>::infinity()).size(), 1u);
  HdcState unready;  // no hyperplanes
  unready.entities.put("a", Hypervector::zeros(kHdcBits));
  // An entity without hyperplanes cannot be ranked: the query cannot be projected.
  EXPECT_TRUE(unready.recall_top_k(q, 5, 0.0f).empty());
}

TEST(ObxEntities, RegistrationReplacesAndBatchesSkipShortRows) {
  HdcState s = HdcState::create();
  std::mt19937 gen(9);
  auto e1 = random_embedding(gen, 384);
  auto e2 = random_embedding(gen, 384);
  s.register_entity("x", e1);
  s.register_entity("x", e2);
  ASSERT_EQ(s.entities.size(), 1u);
  // The second registration replaced the first, keeping one row with e2's projection.
  EXPECT_EQ(s.entities.vector(0).words, s.project(e2)->words);

  HdcState b = HdcState::create();
  std::vector<std::string> ids = {"a", "b", "c"};
  // 800 floats give rows of 384, 384 and 32 floats; the 32-float third row is too short, so "c" is
  // skipped.
  std::vector<float> flat(800);
  for (auto& x : flat) x = std::normal_distribution<float>()(gen);
  b.register_entities_batch(ids, flat);
  ASSERT_EQ(b.entities.size(), 2u);
  EXPECT_FALSE(b.entities.find("c").has_value());
  EXPECT_EQ(b.entities.vector(*b.entities.find("b")).words,
            b.project(std::span<const float>(flat).subspan(384, 384))->words);
  // Duplicate ids inside one batch: the later row wins.
  b.register_entities_batch(std::vector<std::string>{"d", "d"}, std::span<const float>(flat).first(768));
  // The second "d" row is floats 384 to 767, the same slice as "b" above.
  EXPECT_EQ(b.entities.vector(*b.entities.find("d")).words, b.project(std::span<const float>(flat).subspan(384, 384))->words);
}

TEST(PackedEntities, ExportImportRoundTripAndPartialWords) {
  HdcState s = HdcState::create();
  std::mt19937 gen(13);
  auto e = random_embedding(gen, 384);
  s.register_entity("p", e);
  auto packed = s.export_packed();
  ASSERT_EQ(packed.size(), 1u);
  // 157 words × 8 bytes gives 1,256 bytes per entity.
  ASSERT_EQ(packed[0].bytes.size(), 1256u);
  Hypervector proj = *s.project(e);
  // Bit i is stored least significant first in byte i / 8.
  for (size_t i = 0; i < kHdcBits; ++i) ASSERT_EQ((packed[0].bytes[i / 8] >> (i % 8)) & 1, proj.get(i) ? 1 : 0) << i;
  // 10,000 bits fill exactly 1,250 bytes; the remaining padding bytes are zero.
  for (size_t i = 1250; i < 1256; ++i) EXPECT_EQ(packed[0].bytes[i], 0) << i;

  std::vector<uint8_t> all_ones(1256, 0xff);
  std::vector<uint8_t> counting(1300);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> hundred(counting.begin(), counting.begin() + 100);
  std::vector<PackedEntity> in = {packed[0], {"ones", all_ones}, {"hundred", hundred}, {"empty", {}}, {"long", counting},
                                  {"three", {1, 2, 3}}};
  // Importing uses stored bits only, so a default state without hyperplanes can take it.
  HdcState t;  // import needs no hyperplanes
  t.import_packed(in);
  ASSERT_EQ(t.entities.size(), in.size());
  struct Want {
    const char* id;
    size_t bits;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> hundred_out = hundred;
  // 100 bytes round up to 13 whole words, 104 bytes, and give a length of 832 bits; 3 bytes
  // likewise become one 64-bit word.
  hundred_out.resize(104, 0);
  // 1,300 bytes are cut to 1,256 bytes, and the length to 10,000 bits.
  std::vector<uint8_t> long_out(counting.begin(), counting.begin() + 1256);
  const Want wants[] = {{"p", 10000, packed[0].bytes},
                        {"ones", 10000, all_ones},  // bits 10,000..10,047 kept as given
                        {"hundred", 832, hundred_out},
                        {"empty", 0, {}},
                        {"long", 10000, long_out},
                        {"three", 64, {1, 2, 3, 0, 0, 0, 0, 0}}};
  auto exported = t.export_packed();
  for (const auto& w : wants) {
    // Export follows row order, so exported[row] belongs to the id at that row.
    size_t row = *t.entities.find(w.id);
    EXPECT_EQ(t.entities.bits(row), w.bits) << w.id;
    EXPECT_EQ(exported[row].doc_id, w.id);
    EXPECT_EQ(exported[row].bytes, w.bytes) << w.id;
  }

  // Recall over imported vectors: all-ones gives 1 - (10000 - k) / 10000, empty 1 - k / 10000.
  t.hyperplanes = s.hyperplanes;
  // Recall needs the hyperplanes to project the query, and it is marked ready by hand here because
  // this state was not made by create().
  t.ssp_ready = true;
  float k = static_cast<float>(proj.count_ones());
  std::map<std::string, float> sims;
  for (const auto& h : t.recall_top_k(e, 100, 0.0f)) sims[h.doc_id] = h.score;
  EXPECT_EQ(sims.at("p"), 1.0f);
  // All ones differs wherever the projection is 0: 10,000 - k positions.
  EXPECT_EQ(sims.at("ones"), (10000.0f - k) / -10000.0f + 1.0f);
  EXPECT_EQ(sims.at("empty"), k / -10000.0f + 1.0f);
  // The 832-bit vector mixes kept and missing positions, so it is checked against
  // hamming_similarity itself.
  EXPECT_EQ(sims.at("hundred"), hamming_similarity(proj, t.entities.vector(*t.entities.find("hundred"))));

  // Importing again replaces by id; the count is the number of distinct ids.
  t.import_packed({{"ones", {}}});
  EXPECT_EQ(t.entities.size(), in.size());
  // Replacing "ones" by empty bytes keeps the count at 6 and drops its length to 0.
  EXPECT_EQ(t.entities.bits(*t.entities.find("ones")), 0u);
}

}  // namespace
}  // namespace zir
