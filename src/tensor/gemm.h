// Tiling of the CPU encoder's matrix products, C = A * W^T with W stored [n, k] row-major (the
// layout of every linear layer's weight, packed once by the CPU kernel table's pack_weight). The
// forward pass runs one tile per task of the one process-wide pool, each through the kernel
// table's gemm_packed, so the process never runs a second thread pool; no BLAS library is
// involved (loading one would start its own threads at import).
#pragma once

#include <cstddef>
#include <vector>

namespace zir {

// One rectangular tile [r0, r1) x [c0, c1) of an m x n result.
struct GemmTile {
  size_t r0, r1, c0, c1;
};

// Splits an m x n product into tiles for `workers` threads: whole rows where there are enough
// of them, column blocks (multiples of col_unit, at least min_cols wide) when m is small.
// Tiles cover the result exactly once.
std::vector<GemmTile> plan_gemm_tiles(size_t m, size_t n, size_t workers, size_t col_unit = 16, size_t min_cols = 32);

}  // namespace zir
