// Run-time loading of the CUDA driver, cuBLAS and cuRAND, and the error texts built from their
// result codes. Libraries stay loaded for the life of the process (unloading CUDA libraries
// while a context or handle may still exist is unsafe).
#include "tensor/cuda/cuda_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zir::cuda {

namespace {

// File names tried in order; the override (an environment variable's value), when set and
// non-empty, is the only one. Callers read the variable by its literal name, so a search for
// getenv lists every variable the code reads.
std::vector<std::string> candidate_names(const char* forced, std::initializer_list<const char*> defaults) {
  // A set but empty variable counts as unset, so ZIR_CUBLAS_LIB="" still tries the four default
  // cuBLAS names rather than one empty name.
  if (forced != nullptr && *forced != '\0') return {forced};
  return {defaults.begin(), defaults.end()};
}

// Builds the list shown in load errors, e.g. {"libcurand.so.10", "libcurand.so"} gives
// "libcurand.so.10, libcurand.so".
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The opened handle together with the file name that succeeded, so a later missing-symbol error
// can name the exact file.
struct Opened {
  void* handle = nullptr;
  std::string file;
};

// The first name that opens wins and the rest are not tried; on total failure only the last
// dlerror message is kept. RTLD_NOW makes unresolved dependencies fail here rather than at a first
// call, and RTLD_LOCAL keeps the library's symbols out of the global namespace.
Result<Opened> open_library(const char* what, const std::vector<std::string>& names) {
  std::string last_error;
  for (const auto& name : names) {
    // Clears any pending dlerror message so the text read after a failed dlopen belongs to this
    // attempt.
    dlerror();
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return Opened{h, name};
    const char* why = dlerror();
    // dlerror can return null even after a failure, so a fixed text stands in.
    last_error = why ? why : "unknown dlopen error";
  }
  return Error::runtime(std::string(what) + " library could not be opened (tried " + join(names) + "): " + last_error);
}

// Binds the first of `symbols` that the library exports.
template <class Fn>
bool bind(const Opened& lib, Fn& fn, std::initializer_list<const char*> symbols) {
  // Alternatives are listed newest first, e.g. cuStreamDestroy_v2 before cuStreamDestroy; when
  // none is exported, fn keeps its previous value, which is nullptr for a fresh api struct.
  for (const char* s : symbols) {
    if (void* p = dlsym(lib.handle, s)) {
      fn = reinterpret_cast<Fn>(p);
      return true;
    }
  }
  return false;
}

// Keeps only the first missing symbol, under its first alternative, so one error names one symbol
// while the remaining binds still run; every caller passes at least one name, which
// *symbols.begin() needs.
template <class Fn>
bool bind_required(const Opened& lib, Fn& fn, std::initializer_list<const char*> symbols, std::string& missing) {
  if (bind(lib, fn, symbols)) return true;
  if (missing.empty()) missing = *symbols.begin();
  return false;
}

// e.g. "cuBLAS library libcublas.so.12 lacks the symbol cublasSgemm_v2".
Error missing_symbol(const char* what, const Opened& lib, const std::string& symbol) {
  return Error::runtime(std::string(what) + " library " + lib.file + " lacks the symbol " + symbol);
}

// All required symbols are bound before the single missing check, so the order of the
// bind_required calls only decides which missing symbol gets reported.
Result<DriverApi> load_driver() {
  // Only the versioned name: the driver always installs it, while an unversioned libcuda.so on
  // the search path is usually the toolkit's link-time stub, which can never open a device.
  auto lib = open_library("CUDA driver", candidate_names(std::getenv("ZIR_CUDA_DRIVER_LIB"), {"libcuda.so.1"}));
  if (!lib) return lib.take_error();
  DriverApi api;
  std::string missing;
  bind_required(*lib, api.cuInit, {"cuInit"}, missing);
  bind_required(*lib, api.cuDeviceGet, {"cuDeviceGet"}, missing);
  bind_required(*lib, api.cuDevicePrimaryCtxRetain, {"cuDevicePrimaryCtxRetain"}, missing);
  bind_required(*lib, api.cuDevicePrimaryCtxRelease, {"cuDevicePrimaryCtxRelease_v2", "cuDevicePrimaryCtxRelease"},
                missing);
  bind_required(*lib, api.cuCtxSetCurrent, {"cuCtxSetCurrent"}, missing);
  bind_required(*lib, api.cuStreamCreate, {"cuStreamCreate"}, missing);
  bind_required(*lib, api.cuStreamDestroy, {"cuStreamDestroy_v2", "cuStreamDestroy"}, missing);
  bind_required(*lib, api.cuStreamSynchronize, {"cuStreamSynchronize"}, missing);
  bind_required(*lib, api.cuMemAlloc, {"cuMemAlloc_v2"}, missing);
  bind_required(*lib, api.cuMemFree, {"cuMemFree_v2"}, missing);
  bind_required(*lib, api.cuMemsetD32Async, {"cuMemsetD32Async"}, missing);
  bind_required(*lib, api.cuMemcpyHtoDAsync, {"cuMemcpyHtoDAsync_v2"}, missing);
  bind_required(*lib, api.cuMemcpyDtoHAsync, {"cuMemcpyDtoHAsync_v2"}, missing);
  bind_required(*lib, api.cuModuleLoadData, {"cuModuleLoadData"}, missing);
  bind_required(*lib, api.cuModuleUnload, {"cuModuleUnload"}, missing);
  bind_required(*lib, api.cuModuleGetFunction, {"cuModuleGetFunction"}, missing);
  bind_required(*lib, api.cuLaunchKernel, {"cuLaunchKernel"}, missing);
  // Any required pointer left null ends the load here, so a returned DriverApi has every
  // non-optional member set.
  if (!missing.empty()) return missing_symbol("CUDA driver", *lib, missing);
  // Stream-ordered allocation is used only when both halves exist.
  if (!bind(*lib, api.cuMemAllocAsync, {"cuMemAllocAsync"}) || !bind(*lib, api.cuMemFreeAsync, {"cuMemFreeAsync"})) {
    // With both cleared, testing cuMemAllocAsync alone tells whether a matching cuMemFreeAsync
    // exists.
    api.cuMemAllocAsync = nullptr;
    api.cuMemFreeAsync = nullptr;
  }
  // Left null when absent; driver_error_text checks each pointer before calling it.
  bind(*lib, api.cuGetErrorName, {"cuGetErrorName"});
  bind(*lib, api.cuGetErrorString, {"cuGetErrorString"});
  return api;
}

// Versioned names are tried newest first, and the unversioned name comes last.
Result<CublasApi> load_cublas() {
  auto lib = open_library("cuBLAS", candidate_names(std::getenv("ZIR_CUBLAS_LIB"),
                                                    {"libcublas.so.13", "libcublas.so.12", "libcublas.so.11",
                                                     "libcublas.so"}));
  if (!lib) return lib.take_error();
  CublasApi api;
  std::string missing;
  bind_required(*lib, api.cublasCreate, {"cublasCreate_v2"}, missing);
  bind_required(*lib, api.cublasDestroy, {"cublasDestroy_v2"}, missing);
  bind_required(*lib, api.cublasSetStream, {"cublasSetStream_v2"}, missing);
  bind_required(*lib, api.cublasSgemm, {"cublasSgemm_v2"}, missing);
  bind_required(*lib, api.cublasSgemmStridedBatched, {"cublasSgemmStridedBatched"}, missing);
  if (!missing.empty()) return missing_symbol("cuBLAS", *lib, missing);
  // Optional: when absent, cublas_error_text falls back to kCublasStatusNames.
  bind(*lib, api.cublasGetStatusName, {"cublasGetStatusName"});
  return api;
}

Result<CurandApi> load_curand() {
  auto lib =
      open_library("cuRAND", candidate_names(std::getenv("ZIR_CURAND_LIB"), {"libcurand.so.10", "libcurand.so"}));
  if (!lib) return lib.take_error();
  CurandApi api;
  std::string missing;
  bind_required(*lib, api.curandCreateGenerator, {"curandCreateGenerator"}, missing);
  bind_required(*lib, api.curandDestroyGenerator, {"curandDestroyGenerator"}, missing);
  bind_required(*lib, api.curandSetStream, {"curandSetStream"}, missing);
  if (!missing.empty()) return missing_symbol("cuRAND", *lib, missing);
  return api;
}

// The pointer points into a function-local static Result, so it stays valid for the rest of the
// process; a failed load hands back a copy of the same stored error on every call.
template <class Api>
Result<const Api*> share(const Result<Api>& loaded) {
  if (!loaded) return loaded.error();
  return &loaded.value();
}

// One code-to-name pair for the fallback tables below.
struct StatusName {
  int code;
  const char* name;
};

// Driver results worth naming when the driver cannot name them itself (the link-time stub
// library answers every call, cuGetErrorName included, with CUDA_ERROR_STUB_LIBRARY).
constexpr StatusName kDriverResultNames[] = {
    {34, "CUDA_ERROR_STUB_LIBRARY"},
    {100, "CUDA_ERROR_NO_DEVICE"},
    {101, "CUDA_ERROR_INVALID_DEVICE"},
    {218, "CUDA_ERROR_INVALID_PTX"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    {500, "CUDA_ERROR_NOT_FOUND"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {719, "CUDA_ERROR_LAUNCH_FAILED"},
    {999, "CUDA_ERROR_UNKNOWN"},
};

// Status names from the cuBLAS reference, for libraries without cublasGetStatusName.
constexpr StatusName kCublasStatusNames[] = {
    {0, "CUBLAS_STATUS_SUCCESS"},          {1, "CUBLAS_STATUS_NOT_INITIALIZED"},
    {3, "CUBLAS_STATUS_ALLOC_FAILED"},     {7, "CUBLAS_STATUS_INVALID_VALUE"},
    {8, "CUBLAS_STATUS_ARCH_MISMATCH"},    {11, "CUBLAS_STATUS_MAPPING_ERROR"},
    {13, "CUBLAS_STATUS_EXECUTION_FAILED"}, {14, "CUBLAS_STATUS_INTERNAL_ERROR"},
    {15, "CUBLAS_STATUS_NOT_SUPPORTED"},   {16, "CUBLAS_STATUS_LICENSE_ERROR"},
};

// cuRAND has no name function; names from the cuRAND reference.
constexpr StatusName kCurandStatusNames[] = {
    {0, "CURAND_STATUS_SUCCESS"},
    {100, "CURAND_STATUS_VERSION_MISMATCH"},
    {101, "CURAND_STATUS_NOT_INITIALIZED"},
    {102, "CURAND_STATUS_ALLOCATION_FAILED"},
    {103, "CURAND_STATUS_TYPE_ERROR"},
    {104, "CURAND_STATUS_OUT_OF_RANGE"},
    {105, "CURAND_STATUS_LENGTH_NOT_MULTIPLE"},
    {106, "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED"},
    {201, "CURAND_STATUS_LAUNCH_FAILURE"},
    {202, "CURAND_STATUS_PREEXISTING_FAILURE"},
    {203, "CURAND_STATUS_INITIALIZATION_FAILED"},
    {204, "CURAND_STATUS_ARCH_MISMATCH"},
    {999, "CURAND_STATUS_INTERNAL_ERROR"},
};

// Linear scan over a short table; returns nullptr for an unlisted code, which status_text then
// prints as a bare number.
template <size_t N>
const char* lookup(const StatusName (&table)[N], int code) {
  for (const auto& e : table)
    if (e.code == code) return e.name;
  return nullptr;
}

// With a name: "cuModuleLoadData failed: CUDA_ERROR_INVALID_PTX (218)"; without one, the kind and
// code, e.g. "cuModuleLoadData failed: CUresult 42".
std::string status_text(const char* call, const char* name, const char* kind, int code) {
  std::string out = std::string(call) + " failed: ";
  if (name != nullptr && *name != '\0') return out + name + " (" + std::to_string(code) + ")";
  return out + kind + " " + std::to_string(code);
}

}  // namespace

// The static is initialised once even under concurrent first calls, so a library is opened at most
// once and a failure is never retried.
Result<const DriverApi*> driver_api() {
  static const Result<DriverApi> loaded = load_driver();
  return share(loaded);
}

Result<const CublasApi*> cublas_api() {
  static const Result<CublasApi> loaded = load_cublas();
  return share(loaded);
}

Result<const CurandApi*> curand_api() {
  static const Result<CurandApi> loaded = load_curand();
  return share(loaded);
}

// The description comes only from the driver; the name comes from the driver or else from
// kDriverResultNames. If the driver cannot be loaded at all, only the table is used.
std::string driver_error_text(const char* call, CUresult code) {
  const char* name = nullptr;
  const char* text = nullptr;
  if (auto api = driver_api()) {
    // A failed naming call gives no guaranteed value in its out-parameter, so the name is reset
    // and the fallback table decides.
    if ((*api)->cuGetErrorName && (*api)->cuGetErrorName(code, &name) != kCudaSuccess) name = nullptr;
    if ((*api)->cuGetErrorString && (*api)->cuGetErrorString(code, &text) != kCudaSuccess) text = nullptr;
  }
  if (name == nullptr) name = lookup(kDriverResultNames, code);
  std::string out = status_text(call, name, "CUresult", code);
  if (text != nullptr && *text != '\0') out += std::string(": ") + text;
  return out;
}

std::string cublas_error_text(const char* call, cublasStatus status) {
  const char* name = nullptr;
  // cublas_api may have to load cuBLAS here; the status name function may return null or an empty
  // string, and both cases fall back to the table.
  if (auto api = cublas_api(); api && (*api)->cublasGetStatusName) name = (*api)->cublasGetStatusName(status);
  if (name == nullptr || std::string_view(name).empty()) name = lookup(kCublasStatusNames, status);
  return status_text(call, name, "cublasStatus", status);
}

// Names come only from kCurandStatusNames, so an unlisted status prints as "curandStatus N".
std::string curand_error_text(const char* call, curandStatus status) {
  return status_text(call, lookup(kCurandStatusNames, status), "curandStatus", status);
}

}  // namespace zir::cuda
