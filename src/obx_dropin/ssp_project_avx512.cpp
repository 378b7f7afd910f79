// SSP projection tile kernel, avx512 variant (16 floats per vector).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "obx_dropin/ssp_project.h"

namespace zir {
namespace {

#define ZIR_VEC_WIDTH 16
#include "tensor/simd_vec.h"

constexpr size_t kRowsPerBlock = 4;   // rows sharing each plane load in a batch
constexpr size_t kGroupsPerBlock = 4; // plane groups summed side by side in a batch
constexpr size_t kGroupsSingle = 8;   // plane groups side by side for one row (independent chains)

#include "obx_dropin/ssp_project_impl.h"

}  // namespace

SspTileKernel ssp_tile_kernel_avx512() { return tile_kernel; }

}  // namespace zir
