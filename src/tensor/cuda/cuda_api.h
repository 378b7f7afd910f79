// The few CUDA driver, cuBLAS and cuRAND entry points the GPU backend uses, opened at run time
// with dlopen and bound symbol by symbol. The declarations are our own, written from the public
// API reference; no toolkit header is needed to build and nothing links against CUDA.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace zir::cuda {

// ---- CUDA driver API -------------------------------------------------------------------------
using CUresult = int;                    // CUDA_SUCCESS = 0
using CUdevice = int;                    // device handle as given by cuDeviceGet
using CUdeviceptr = unsigned long long;  // device address (64-bit builds)
using CUcontext = struct CUctx_st*;
using CUstream = struct CUstream_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;

inline constexpr CUresult kCudaSuccess = 0;
inline constexpr CUresult kCudaErrorNotSupported = 801;  // CUDA_ERROR_NOT_SUPPORTED
inline constexpr unsigned kStreamNonBlocking = 0x1;      // CU_STREAM_NON_BLOCKING

struct DriverApi {
  CUresult (*cuInit)(unsigned flags) = nullptr;
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal) = nullptr;
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* ctx, CUdevice device) = nullptr;
  CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device) = nullptr;
  CUresult (*cuCtxSetCurrent)(CUcontext ctx) = nullptr;
  CUresult (*cuStreamCreate)(CUstream* stream, unsigned flags) = nullptr;
  CUresult (*cuStreamDestroy)(CUstream stream) = nullptr;
  CUresult (*cuStreamSynchronize)(CUstream stream) = nullptr;
  CUresult (*cuMemAlloc)(CUdeviceptr* ptr, size_t bytes) = nullptr;
  CUresult (*cuMemFree)(CUdeviceptr ptr) = nullptr;
  CUresult (*cuMemsetD32Async)(CUdeviceptr ptr, unsigned value, size_t count, CUstream stream) = nullptr;
  CUresult (*cuMemcpyHtoDAsync)(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) = nullptr;
  CUresult (*cuMemcpyDtoHAsync)(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) = nullptr;
  // Kernels: a PTX image loaded into the current context, its entries, launches on a stream.
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image) = nullptr;
  CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name) = nullptr;
  CUresult (*cuLaunchKernel)(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                             unsigned block_y, unsigned block_z, unsigned shared_bytes, CUstream stream,
                             void** params, void** extra) = nullptr;
  // Optional: stream-ordered allocation (driver 11.2+); absent means cuMemAlloc/cuMemFree.
  CUresult (*cuMemAllocAsync)(CUdeviceptr* ptr, size_t bytes, CUstream stream) = nullptr;
  CUresult (*cuMemFreeAsync)(CUdeviceptr ptr, CUstream stream) = nullptr;
  // Optional: names and descriptions of result codes.
  CUresult (*cuGetErrorName)(CUresult error, const char** name) = nullptr;
  CUresult (*cuGetErrorString)(CUresult error, const char** text) = nullptr;
};

// ---- cuBLAS ----------------------------------------------------------------------------------
using cublasStatus = int;  // CUBLAS_STATUS_SUCCESS = 0
using cublasHandle = struct cublasContext*;
inline constexpr int kCublasOpN = 0;  // CUBLAS_OP_N
inline constexpr int kCublasOpT = 1;  // CUBLAS_OP_T

struct CublasApi {
  cublasStatus (*cublasCreate)(cublasHandle* handle) = nullptr;
  cublasStatus (*cublasDestroy)(cublasHandle handle) = nullptr;
  cublasStatus (*cublasSetStream)(cublasHandle handle, CUstream stream) = nullptr;
  cublasStatus (*cublasSgemm)(cublasHandle handle, int transa, int transb, int m, int n, int k,
                              const float* alpha, const float* a, int lda, const float* b, int ldb,
                              const float* beta, float* c, int ldc) = nullptr;
  cublasStatus (*cublasSgemmStridedBatched)(cublasHandle handle, int transa, int transb, int m, int n,
                                            int k, const float* alpha, const float* a, int lda,
                                            long long stride_a, const float* b, int ldb,
                                            long long stride_b, const float* beta, float* c, int ldc,
                                            long long stride_c, int batch_count) = nullptr;
  // Optional (cuBLAS 11.4+).
  const char* (*cublasGetStatusName)(cublasStatus status) = nullptr;
};

// ---- cuRAND ----------------------------------------------------------------------------------
using curandStatus = int;  // CURAND_STATUS_SUCCESS = 0
using curandGenerator = struct curandGenerator_st*;
inline constexpr int kCurandRngPseudoDefault = 100;  // CURAND_RNG_PSEUDO_DEFAULT

struct CurandApi {
  curandStatus (*curandCreateGenerator)(curandGenerator* generator, int rng_type) = nullptr;
  curandStatus (*curandDestroyGenerator)(curandGenerator generator) = nullptr;
  curandStatus (*curandSetStream)(curandGenerator generator, CUstream stream) = nullptr;
};

// ---- Loading ---------------------------------------------------------------------------------
// Each library is opened once per process (the first call decides; a failure is remembered) and
// never closed. The error text names the library and every file name tried, or the missing
// symbol. The file names can be replaced through ZIR_CUDA_DRIVER_LIB, ZIR_CUBLAS_LIB and
// ZIR_CURAND_LIB: the test suite points them at missing or fake libraries, and a user at CUDA
// libraries outside the dynamic loader's search path.
Result<const DriverApi*> driver_api();
Result<const CublasApi*> cublas_api();
Result<const CurandApi*> curand_api();

// "cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected"; the name and
// description come from the driver when it gives them.
std::string driver_error_text(const char* call, CUresult code);
// "cublasCreate failed: CUBLAS_STATUS_NOT_INITIALIZED (1)"
std::string cublas_error_text(const char* call, cublasStatus status);
// "curandCreateGenerator failed: CURAND_STATUS_INITIALIZATION_FAILED (203)"
std::string curand_error_text(const char* call, curandStatus status);

}  // namespace zir::cuda
