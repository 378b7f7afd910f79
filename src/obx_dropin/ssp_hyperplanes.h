// The SSP hyperplanes: 10,000 fixed pseudo-random planes of 384 components, drawn from ChaCha12
// under a seed compiled into the system, with the cosine branch of Box-Muller. They depend on
// nothing but that seed, so the process builds them once, on first use, and every HdcState reads
// the same copy. Packed vectors users keep are comparable only with projections made from these
// planes: the seed, the draw order and the arithmetic are a stored format and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/chacha.h"
#include "common/hypervector.h"

namespace zir {

inline constexpr size_t kSspPlanes = kHdcBits;  // one plane per projected bit
inline constexpr size_t kSspDim = 384;          // components per plane
inline constexpr int kSspRounds = 12;
// Planes are stored in groups of kSspGroup, component-major inside a group, so a projection
// kernel reads one component of sixteen planes with one load and keeps each plane's sum in
// strict index order.
inline constexpr size_t kSspGroup = 16;
inline constexpr size_t kSspGroups = kSspPlanes / kSspGroup;
static_assert(kSspPlanes % kSspGroup == 0);

// "zir_candle/ssp-hyperplanes/v1.0!" as bytes: the generator key. Fixed for all runs and builds.
extern const ChaChaKey kSspSeed;

class SspHyperplanes {
 public:
  // Builds all planes (on the process pool; every plane starts at a known block of the stream).
  static std::unique_ptr<SspHyperplanes> build();

  float component(size_t plane, size_t k) const {
    return data_[(plane / kSspGroup * kSspDim + k) * kSspGroup + plane % kSspGroup];
  }
  // Group g: kSspDim rows of kSspGroup floats (component k of planes 16g .. 16g + 15).
  const float* group(size_t g) const { return data_ + g * kSspDim * kSspGroup; }

  ~SspHyperplanes();
  SspHyperplanes(const SspHyperplanes&) = delete;
  SspHyperplanes& operator=(const SspHyperplanes&) = delete;

 private:
  SspHyperplanes();
  float* data_;  // kSspPlanes * kSspDim floats, 64-byte aligned
};

// The process-wide planes, built by the first caller (thread-safe), read-only afterwards.
const SspHyperplanes& ssp_hyperplanes();

// Seconds the process spent building the planes (0 before they exist); for benchmarks.
double ssp_build_seconds();

}  // namespace zir
