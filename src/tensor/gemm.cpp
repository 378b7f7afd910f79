// Tiling of the encoder's matrix products over the pool.
#include "tensor/gemm.h"

#include <algorithm>


namespace zir {

namespace {

constexpr size_t kMinRowsPerTile = 32;

}  // namespace

// Aims at about three tiles per worker (a single tile for one worker): rows are split first into
// at most ceil(m / 32) blocks, and the rest of the target goes to column blocks. Example m = 8, n
// = 384, workers = 4: target 12, one row block, 12 column blocks of 32 columns.
std::vector<GemmTile> plan_gemm_tiles(size_t m, size_t n, size_t workers, size_t col_unit, size_t min_cols) {
  std::vector<GemmTile> tiles;
  if (m == 0 || n == 0) return tiles;
  workers = std::max<size_t>(workers, 1);
  const size_t target = workers == 1 ? 1 : 3 * workers;
  size_t row_blocks = std::min(target, (m + kMinRowsPerTile - 1) / kMinRowsPerTile);
  row_blocks = std::max<size_t>(row_blocks, 1);
  size_t col_blocks = std::max<size_t>(1, (target + row_blocks - 1) / row_blocks);
  size_t cb = (n + col_blocks - 1) / col_blocks;
  cb = std::max(min_cols, (cb + col_unit - 1) / col_unit * col_unit);
  const size_t rb = (m + row_blocks - 1) / row_blocks;
  // Edge tiles are clipped to m and n.
  for (size_t r0 = 0; r0 < m; r0 += rb)
    for (size_t c0 = 0; c0 < n; c0 += cb) tiles.push_back({r0, std::min(m, r0 + rb), c0, std::min(n, c0 + cb)});
  return tiles;
}

}  // namespace zir
