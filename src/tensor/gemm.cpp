// BLAS-backed products: single-threaded BLAS calls inside pool tasks.
#include "tensor/gemm.h"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "common/thread_pool.h"
#include "tensor/cpu_kernels.h"

namespace zir {

namespace {

// A threaded BLAS would start its own workers next to the pool; make it run on the caller.
// Looked up by name so any BLAS links (only OpenBLAS and BLIS-style libraries export these).
void make_blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    using SetThreads = void (*)(int);
    for (const char* name : {"openblas_set_num_threads", "bli_thread_set_num_threads"}) {
      if (auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, name))) fn(1);
    }
  });
}

constexpr size_t kMinRowsPerTile = 32;

}  // namespace

void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* w, size_t ldw, float* c,
             size_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  make_blas_single_threaded();
  if (k == 0) {
    if (!accumulate)
      for (size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, static_cast<int>(lda), w, static_cast<int>(ldw),
              accumulate ? 1.0f : 0.0f, c, static_cast<int>(ldc));
}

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
  for (size_t r0 = 0; r0 < m; r0 += rb)
    for (size_t c0 = 0; c0 < n; c0 += cb) tiles.push_back({r0, std::min(m, r0 + rb), c0, std::min(n, c0 + cb)});
  return tiles;
}

void parallel_gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* w, size_t ldw,
                      float* c, size_t ldc, const std::function<void(const GemmTile&)>& epilogue) {
  std::vector<GemmTile> tiles = plan_gemm_tiles(m, n, pool_size());
  parallel_for(tiles.size(), [&](size_t i) {
    const GemmTile& t = tiles[i];
    gemm_nt(t.r1 - t.r0, t.c1 - t.c0, k, a + t.r0 * lda, lda, w + t.c0 * ldw, ldw, c + t.r0 * ldc + t.c0, ldc);
    if (epilogue) epilogue(t);
  });
}

void parallel_gemm_packed(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* packed, float* c,
                          size_t ldc, const float* bias, bool gelu2) {
  const CpuKernels& kern = cpu_kernels();
  const size_t panels = (n + kern.gemm_nr - 1) / kern.gemm_nr;
  std::vector<GemmTile> tiles = plan_gemm_tiles(m, panels, pool_size(), 1, 1);
  parallel_for(tiles.size(), [&](size_t i) {
    const GemmTile& t = tiles[i];
    kern.gemm_packed(t.r1 - t.r0, n, k, a + t.r0 * lda, lda, packed, t.c0, t.c1, c + t.r0 * ldc, ldc, bias, gelu2);
  });
}

}  // namespace zir
