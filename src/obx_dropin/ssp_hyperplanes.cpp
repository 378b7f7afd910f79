// Building the SSP hyperplanes. Component j of plane p takes the 64-bit draws 2(384p + j) and
// 2(384p + j) + 1 of one ChaCha12 stream (key kSspSeed, stream 0, block counter from 0): with four
// 32-bit words per component, plane p starts exactly at block 96p, so planes are built in parallel
// and still come out identical to one sequential pass.
#include "obx_dropin/ssp_hyperplanes.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include "common/thread_pool.h"

namespace zir {

const ChaChaKey kSspSeed = {'z', 'i', 'r', '_', 'c', 'a', 'n', 'd', 'l', 'e', '/', 's', 's', 'p', '-', 'h',
                            'y', 'p', 'e', 'r', 'p', 'l', 'a', 'n', 'e', 's', '/', 'v', '1', '.', '0', '!'};

namespace {

constexpr size_t kWordsPerPlane = kSspDim * 4;  // two 64-bit draws per component
constexpr size_t kBlocksPerPlane = kWordsPerPlane / 16;
static_assert(kWordsPerPlane % 16 == 0);

constexpr double kTwoPow53Inv = 1.0 / 9007199254740992.0;  // 2^-53
constexpr double kMinU1 = 1e-10;                           // keeps ln(u1) finite
constexpr double kTwoPi = 6.283185307179586;

double g_build_seconds = 0.0;

}  // namespace

SspHyperplanes::SspHyperplanes() {
  data_ = static_cast<float*>(std::aligned_alloc(64, kSspPlanes * kSspDim * sizeof(float)));
  if (data_ == nullptr) throw std::bad_alloc();
}

SspHyperplanes::~SspHyperplanes() { std::free(data_); }

std::unique_ptr<SspHyperplanes> SspHyperplanes::build() {
  std::unique_ptr<SspHyperplanes> planes(new SspHyperplanes());
  float* data = planes->data_;
  parallel_for(kSspPlanes, [&](size_t p) {
    ChaChaStream rng(kSspSeed, kSspRounds, 0, p * kBlocksPerPlane);
    float* group = data + p / kSspGroup * kSspDim * kSspGroup;
    size_t lane = p % kSspGroup;
    for (size_t j = 0; j < kSspDim; ++j) {
      // Cosine branch of Box-Muller, in double; the sine branch is never used.
      double u1 = static_cast<double>(rng.next_u64() >> 11) * kTwoPow53Inv;
      if (u1 < kMinU1) u1 = kMinU1;
      double u2 = static_cast<double>(rng.next_u64() >> 11) * kTwoPow53Inv;
      double z = std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * kTwoPi);
      group[j * kSspGroup + lane] = static_cast<float>(z);
    }
  });
  return planes;
}

const SspHyperplanes& ssp_hyperplanes() {
  static const std::unique_ptr<SspHyperplanes> planes = [] {
    auto t0 = std::chrono::steady_clock::now();
    auto built = SspHyperplanes::build();
    g_build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return built;
  }();
  return *planes;
}

double ssp_build_seconds() { return g_build_seconds; }

}  // namespace zir
