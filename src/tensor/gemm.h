// Matrix products for the CPU encoder: C = A * W^T with W stored [n, k] row-major, the layout of
// every linear layer's weight. The BLAS is always called single-threaded from tasks of the one
// process-wide pool, so the process never runs a second thread pool; parallel_gemm_nt splits
// one product into tiles over that pool.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace zir {

// C[m, n] = A[m, k] * W[n, k]^T (+ C when accumulate). Runs on the calling thread.
void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* w, size_t ldw, float* c,
             size_t ldc, bool accumulate = false);

// One rectangular tile [r0, r1) x [c0, c1) of an m x n result.
struct GemmTile {
  size_t r0, r1, c0, c1;
};

// Splits an m x n product into tiles for `workers` threads: whole rows where there are enough
// of them, column blocks (multiples of col_unit, at least min_cols wide) when m is small.
// Tiles cover the result exactly once.
std::vector<GemmTile> plan_gemm_tiles(size_t m, size_t n, size_t workers, size_t col_unit = 16, size_t min_cols = 32);

// C[m, n] = A[m, k] * W^T (+ bias, then GELU twice when gelu2) with W packed by the CPU kernel
// table's pack_weight, split over the pool in row blocks and panel groups.
void parallel_gemm_packed(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* packed, float* c,
                          size_t ldc, const float* bias = nullptr, bool gelu2 = false);

// C = A * W^T on the pool; after each tile its epilogue (may be empty) runs on the same thread
// while the tile is still in cache.
void parallel_gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* w, size_t ldw,
                      float* c, size_t ldc, const std::function<void(const GemmTile&)>& epilogue = {});

}  // namespace zir
