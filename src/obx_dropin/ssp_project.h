// SSP projection: bit i of an embedding's projection is set when its dot product with plane i
// is positive. Each dot product is summed in 32-bit floats strictly in component order from -0.0
// (separate multiply and add, never fused), so a batch, a single query and any instruction set
// give the same bits. The kernels run across sixteen planes at once, never across components.
#pragma once

#include <cstddef>
#include <cstdint>

#include "obx_dropin/ssp_hyperplanes.h"

namespace zir {

// Projects `count` rows (row r at rows + r * row_stride, its first m <= kSspDim components
// read) into out + r * out_stride, kHdcWords words each (every word written; bits above
// kHdcBits zero). Batches of more than a few rows are spread over the process pool.
void ssp_project_rows(const SspHyperplanes& planes, const float* rows, size_t row_stride, size_t m, size_t count,
                      uint64_t* out, size_t out_stride);

// One instruction-set variant: ORs the bits of plane groups [g_begin, g_end) of `count` rows
// into out (which the caller has zeroed). Defined in ssp_project_<level>.cpp.
using SspTileKernel = void (*)(const SspHyperplanes& planes, size_t g_begin, size_t g_end, const float* rows,
                               size_t row_stride, size_t m, size_t count, uint64_t* out, size_t out_stride);
SspTileKernel ssp_tile_kernel_scalar();
SspTileKernel ssp_tile_kernel_avx2();
SspTileKernel ssp_tile_kernel_avx512();

}  // namespace zir
