// Hamming kernels: every variant this machine can run against a bit-by-bit count, on random data
// of odd and even lengths, strided batches, and runs that end right before an unmapped page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/hamming.h"

using namespace zir;

namespace {

uint64_t bit_by_bit(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t d = 0;
  for (size_t i = 0; i < n; ++i)
    for (int bit = 0; bit < 8; ++bit) d += ((a[i] >> bit) & 1) != ((b[i] >> bit) & 1);
  return d;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

std::vector<const HammingKernels*> runnable() {
  std::vector<const HammingKernels*> out;
  for (CpuLevel l : {CpuLevel::Scalar, CpuLevel::Avx2, CpuLevel::Avx512})
    if (const HammingKernels* k = hamming_kernels_for(l)) out.push_back(k);
  return out;
}

class HammingLevels : public ::testing::TestWithParam<const HammingKernels*> {};

const size_t kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 200, 768, 1256, 1257};

TEST_P(HammingLevels, DistanceMatchesBitCount) {
  const HammingKernels& k = *GetParam();
  for (size_t n : kLengths) {
    auto a = random_bytes(n, 1 + static_cast<uint32_t>(n));
    auto b = random_bytes(n, 1000 + static_cast<uint32_t>(n));
    EXPECT_EQ(k.distance(a.data(), b.data(), n), bit_by_bit(a.data(), b.data(), n)) << "n=" << n;
    EXPECT_EQ(k.distance(a.data(), a.data(), n), 0u) << "n=" << n;
    std::vector<uint8_t> inv(n);
    for (size_t i = 0; i < n; ++i) inv[i] = static_cast<uint8_t>(~a[i]);
    EXPECT_EQ(k.distance(a.data(), inv.data(), n), 8 * n) << "n=" << n;
  }
}

TEST_P(HammingLevels, StridedBatchMatchesSingleDistances) {
  const HammingKernels& k = *GetParam();
  for (size_t n : kLengths) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{9}}) {
      const size_t stride = n + 5;  // padding between codes must not be counted
      auto q = random_bytes(n, 7);
      auto codes = random_bytes(stride * count + 1, 11 + static_cast<uint32_t>(count));
      std::vector<uint32_t> out(count + 1, 0xDEADBEEF);
      k.distances(q.data(), codes.data(), n, stride, count, out.data());
      for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(out[i], bit_by_bit(q.data(), codes.data() + i * stride, n)) << "n=" << n << " i=" << i;
      EXPECT_EQ(out[count], 0xDEADBEEFu) << "wrote past count";
    }
  }
}

TEST_P(HammingLevels, PerBlockDistances) {
  // Word-sized blocks (the 16 views of a 48-byte code), odd blocks, and runs too long for one
  // pass of the word path.
  const HammingKernels& k = *GetParam();
  const std::pair<size_t, size_t> shapes[] = {{48, 16}, {8, 1}, {8, 3}, {5, 7}, {64, 40}, {40, 12}, {48, 0}};
  for (auto [block, count] : shapes) {
    auto a = random_bytes(block * count, 21), b = random_bytes(block * count, 22);
    std::vector<uint32_t> out(count + 1, 0xDEADBEEF);
    k.blocks(a.data(), b.data(), block, count, out.data());
    for (size_t v = 0; v < count; ++v)
      EXPECT_EQ(out[v], bit_by_bit(a.data() + v * block, b.data() + v * block, block)) << block << "x" << count;
    EXPECT_EQ(out[count], 0xDEADBEEFu);
  }
}

TEST_P(HammingLevels, NoReadPastTheRun) {
  // The runs end on the last byte before a page that is not readable: any over-read faults.
  const HammingKernels& k = *GetParam();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(mem) + page, page, PROT_NONE), 0);
  uint8_t* end = static_cast<uint8_t*>(mem) + page;
  for (size_t n : {size_t{1}, size_t{33}, size_t{48}, size_t{65}, size_t{129}, size_t{1257}}) {
    auto a = random_bytes(n, 3);
    auto b = random_bytes(2 * n, 4);
    std::memcpy(end - 2 * n, b.data(), 2 * n);
    EXPECT_EQ(k.distance(a.data(), end - n, n), bit_by_bit(a.data(), b.data() + n, n));
    uint32_t out[2];
    k.distances(a.data(), end - 2 * n, n, n, 2, out);
    EXPECT_EQ(out[0], bit_by_bit(a.data(), b.data(), n));
    EXPECT_EQ(out[1], bit_by_bit(a.data(), b.data() + n, n));
  }
  // 16 views of 48 bytes ending at the page end (the word path's partial last store).
  auto a = random_bytes(768, 8), b = random_bytes(768, 9);
  std::memcpy(end - 768, b.data(), 768);
  uint32_t views[16];
  k.blocks(a.data(), end - 768, 48, 16, views);
  for (size_t v = 0; v < 16; ++v) EXPECT_EQ(views[v], bit_by_bit(a.data() + v * 48, b.data() + v * 48, 48));
  munmap(mem, 2 * page);
}

INSTANTIATE_TEST_SUITE_P(Levels, HammingLevels, ::testing::ValuesIn(runnable()),
                         [](const ::testing::TestParamInfo<const HammingKernels*>& info) {
                           return std::string(info.param->name);
                         });

TEST(Hamming, EntryPointsUseARunnableVariant) {
  const HammingKernels& k = hamming_kernels();
  // The variant of the process's level when this CPU can run it, else a lower one.
  if (const HammingKernels* at_level = hamming_kernels_for(cpu_level())) {
    EXPECT_EQ(at_level, &k);
  }
  auto a = random_bytes(768, 5), b = random_bytes(768, 6);
  EXPECT_EQ(hamming_distance(a.data(), b.data(), 768), bit_by_bit(a.data(), b.data(), 768));
}

}  // namespace
