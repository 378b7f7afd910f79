// SSP projection driver: picks the tile kernel of the CPU level and tiles a batch so that a run
// of plane groups stays in cache while a chunk of rows passes over it.
#include "obx_dropin/ssp_project.h"

#include <algorithm>
#include <cstring>

#include "common/cpu_level.h"
#include "common/thread_pool.h"

namespace zir {

namespace {

constexpr size_t kRowsPerTask = 64;    // rows of one pool task
constexpr size_t kGroupsPerTile = 16;  // 16 groups of 16 planes x 384 floats: 384 KiB of planes
constexpr size_t kRowsPerSplitQuery = 2;  // up to this many rows, split the planes instead of the rows
static_assert(kGroupsPerTile * kSspGroup % 64 == 0, "a tile must own whole output words");

SspTileKernel tile_kernel() {
  static const SspTileKernel k = [] {
    switch (cpu_level()) {
      case CpuLevel::Avx512: return ssp_tile_kernel_avx512();
      case CpuLevel::Avx2: return ssp_tile_kernel_avx2();
      default: return ssp_tile_kernel_scalar();
    }
  }();
  return k;
}

void project_chunk(const SspHyperplanes& planes, const float* rows, size_t row_stride, size_t m, size_t count,
                   uint64_t* out, size_t out_stride) {
  for (size_t r = 0; r < count; ++r) std::memset(out + r * out_stride, 0, kHdcWords * 8);
  SspTileKernel kernel = tile_kernel();
  for (size_t g = 0; g < kSspGroups; g += kGroupsPerTile)
    kernel(planes, g, std::min(g + kGroupsPerTile, kSspGroups), rows, row_stride, m, count, out, out_stride);
}

}  // namespace

void ssp_project_rows(const SspHyperplanes& planes, const float* rows, size_t row_stride, size_t m, size_t count,
                      uint64_t* out, size_t out_stride) {
  m = std::min(m, kSspDim);
  if (count <= kRowsPerSplitQuery) {
    // A query or two: reading the planes (15 MB) dominates, so the plane tiles are spread over
    // the pool instead. Each tile's 256 planes fill whole words of their own.
    for (size_t r = 0; r < count; ++r) std::memset(out + r * out_stride, 0, kHdcWords * 8);
    SspTileKernel kernel = tile_kernel();
    parallel_for((kSspGroups + kGroupsPerTile - 1) / kGroupsPerTile, [&](size_t t) {
      size_t g = t * kGroupsPerTile;
      kernel(planes, g, std::min(g + kGroupsPerTile, kSspGroups), rows, row_stride, m, count, out, out_stride);
    });
    return;
  }
  if (count <= kRowsPerTask) {
    project_chunk(planes, rows, row_stride, m, count, out, out_stride);
    return;
  }
  size_t tasks = (count + kRowsPerTask - 1) / kRowsPerTask;
  parallel_for(tasks, [&](size_t t) {
    size_t r0 = t * kRowsPerTask;
    size_t n = std::min(kRowsPerTask, count - r0);
    project_chunk(planes, rows + r0 * row_stride, row_stride, m, n, out + r0 * out_stride, out_stride);
  });
}

}  // namespace zir
