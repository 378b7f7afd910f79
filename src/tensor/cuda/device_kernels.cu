// The __global__ entries of the encoder's kernels, compiled to PTX by nvcc at build time (never
// by the host compiler): one extern "C" entry "zir_<name>" per row of ZIR_CUDA_KERNELS, each
// running the shared body for its flat thread index.
#include "tensor/cuda/device_kernels.h"

#define ZIR_CUDA_ENTRY(name, Args)                                                   \
  extern "C" __global__ void zir_##name(zir::cuda::kernels::Args args) {             \
    const size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;     \
    zir::cuda::kernels::name(i, args);                                               \
  }

ZIR_CUDA_KERNELS(ZIR_CUDA_ENTRY)
