// Which PTX image a device loads: the one embedded at build time, or a test's stand-in file.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tensor/cuda/kernel_table.h"

namespace zir::cuda {

namespace {
constexpr const char* kNoKernels =
    "no CUDA kernels were built into this module (nvcc was not found when it was built)";
}  // namespace

Result<std::string> kernel_image() {
  if (const char* path = std::getenv("ZIR_CUDA_PTX")) {
    if (*path == '\0') return Error::runtime(kNoKernels);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty()) return Error::runtime(std::string("cannot read the PTX image ") + path);
    return text.str();
  }
  std::string_view ptx = embedded_ptx();
  if (ptx.empty()) return Error::runtime(kNoKernels);
  return std::string(ptx);
}

}  // namespace zir::cuda
