// Names and ids of the encoder's GPU kernels (bodies in device_kernels.h), and the PTX image
// they are loaded from. The image is compiled by nvcc at build time and embedded in the module;
// a build without nvcc embeds none, and every CUDA device then fails to open with a text saying so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tensor/cuda/device_kernels.h"

namespace zir::cuda {

enum class KernelId : size_t {
#define ZIR_KERNEL_ID(name, Args) name,
  ZIR_CUDA_KERNELS(ZIR_KERNEL_ID)
#undef ZIR_KERNEL_ID
};

inline constexpr const char* kKernelEntryNames[] = {
#define ZIR_KERNEL_NAME(name, Args) "zir_" #name,
    ZIR_CUDA_KERNELS(ZIR_KERNEL_NAME)
#undef ZIR_KERNEL_NAME
};
inline constexpr size_t kKernelCount = sizeof(kKernelEntryNames) / sizeof(kKernelEntryNames[0]);

// The PTX text nvcc produced at build time; empty when the build had no nvcc.
std::string_view embedded_ptx();

// The PTX to load into a device's context: the embedded image, or the file named by
// ZIR_CUDA_PTX when that variable is set (the test suite points it at stand-in images; set
// but empty, it stands for a build without kernels). The error says no kernels were built, or
// why the file could not be read.
Result<std::string> kernel_image();

}  // namespace zir::cuda
