// Device memory, host copies and the cuBLAS batched product. cuBLAS is column-major; a row-major
// C = A x B is computed as the column-major C^T = B^T x A^T, which needs no transposition.
#include "tensor/cuda/cuda_tensor.h"

#include <climits>
#include <utility>

#include "tensor/tensor.h"

namespace zir::cuda {

namespace {

// e.g. {2, 3, 4} gives "[2, 3, 4]" and an empty shape gives "[]".
std::string shape_text(const std::vector<size_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Also bounds the count by SIZE_MAX / sizeof(float), so the byte size count * sizeof(float)
// computed in allocate cannot wrap.
bool checked_count(const std::vector<size_t>& shape, size_t& out) {
  return checked_numel(shape, out) && out <= SIZE_MAX / sizeof(float);
}

}  // namespace

CudaTensor::~CudaTensor() { release(); }

// The source keeps no allocation, so its destructor frees nothing; the memory now belongs to this
// tensor alone.
CudaTensor::CudaTensor(CudaTensor&& other) noexcept
    : device_(std::move(other.device_)),
      shape_(std::move(other.shape_)),
      numel_(std::exchange(other.numel_, 0)),
      ptr_(std::exchange(other.ptr_, 0)),
      stream_ordered_(std::exchange(other.stream_ordered_, false)) {}

// This tensor's own memory is freed before the other's is taken; the self check keeps a self-move
// from freeing the memory it would then keep.
CudaTensor& CudaTensor::operator=(CudaTensor&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::move(other.device_);
    shape_ = std::move(other.shape_);
    numel_ = std::exchange(other.numel_, 0);
    ptr_ = std::exchange(other.ptr_, 0);
    stream_ordered_ = std::exchange(other.stream_ordered_, false);
  }
  return *this;
}

void CudaTensor::release() {
  // A moved-from or empty tensor has ptr_ 0 and may have no device_, so the check must come before
  // device_ is used.
  if (ptr_ == 0) return;
  const DriverApi& d = device_->driver();
  // A failure here leaves nothing to recover; the memory is the driver's to reclaim.
  if (device_->make_current()) {
    if (stream_ordered_) {
      d.cuMemFreeAsync(ptr_, device_->stream());
    } else {
      // Plain frees are not ordered with the non-blocking stream: wait for queued work first.
      d.cuStreamSynchronize(device_->stream());
      d.cuMemFree(ptr_);
    }
  }
  // Zeroing in every case makes a second release, e.g. from the destructor after a
  // move-assignment, do nothing.
  ptr_ = 0;
}

// A zero-element tensor keeps its device and shape but allocates nothing, so ptr_ stays 0; callers
// test ptr_ or numel before touching device memory.
Result<CudaTensor> CudaTensor::allocate(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape) {
  if (!device) return Error::runtime("CUDA tensor requested without a device");
  size_t count = 0;
  if (!checked_count(shape, count)) return Error::runtime("CUDA tensor shape too large: " + shape_text(shape));
  CudaTensor t;
  t.device_ = device;
  t.shape_ = std::move(shape);
  t.numel_ = count;
  if (count == 0) return t;
  if (auto st = device->make_current(); !st) return st.take_error();
  const DriverApi& d = device->driver();
  const size_t bytes = count * sizeof(float);
  if (d.cuMemAllocAsync != nullptr) {
    CUresult r = d.cuMemAllocAsync(&t.ptr_, bytes, device->stream());
    if (r == kCudaSuccess) {
      // Records which allocation path was used so release frees the memory with the matching call.
      t.stream_ordered_ = true;
      return t;
    }
    t.ptr_ = 0;
    // Only CUDA_ERROR_NOT_SUPPORTED falls through to cuMemAlloc; any other failure is returned as
    // it is.
    if (r != kCudaErrorNotSupported) return Error::runtime(driver_error_text("cuMemAllocAsync", r));
  }
  if (CUresult r = d.cuMemAlloc(&t.ptr_, bytes); r != kCudaSuccess) {
    t.ptr_ = 0;
    return Error::runtime(driver_error_text("cuMemAlloc", r));
  }
  return t;
}

Result<CudaTensor> CudaTensor::zeros(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape) {
  auto t = allocate(device, std::move(shape));
  // A failed or zero-element allocation is returned unchanged, since there is nothing to clear.
  if (!t || t->ptr_ == 0) return t;
  // The f32 bit pattern of +0.0 is all zero bits.
  if (CUresult r = device->driver().cuMemsetD32Async(t->ptr_, 0u, t->numel_, device->stream()); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuMemsetD32Async", r));
  return t;
}

Result<CudaTensor> CudaTensor::from_host(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape,
                                         const float* values) {
  return from_host_bytes(device, std::move(shape), values);
}

// Copies numel * sizeof(float) bytes, so the source must hold at least that many; e.g. shape {2,
// 3} reads 24 bytes.
Result<CudaTensor> CudaTensor::from_host_bytes(const std::shared_ptr<CudaDevice>& device, std::vector<size_t> shape,
                                               const void* bytes) {
  auto t = allocate(device, std::move(shape));
  if (!t || t->ptr_ == 0) return t;
  const size_t size = t->numel_ * sizeof(float);
  if (CUresult r = device->driver().cuMemcpyHtoDAsync(t->ptr_, bytes, size, device->stream()); r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuMemcpyHtoDAsync", r));
  // The caller's buffer may go away on return.
  if (auto st = device->synchronize(); !st) return st.take_error();
  return t;
}

Status CudaTensor::to_host(float* out) const { return to_host(0, numel_, out); }

Status CudaTensor::to_host(size_t first, size_t count, float* out) const {
  // Written as count > numel_ - first so first + count cannot overflow: with numel 10, first 8 and
  // count 3, 3 > 2 rejects the copy.
  if (first > numel_ || count > numel_ - first)
    return Error::runtime("copy of floats [" + std::to_string(first) + ", " + std::to_string(first + count) +
                          ") from a device tensor of " + std::to_string(numel_));
  if (count == 0) return {};
  // Surfaces a failure from earlier queued work before the copy is issued; the synchronize after
  // the copy makes out complete before the function returns.
  if (auto st = device_->synchronize(); !st) return st;
  const CUdeviceptr src = ptr_ + first * sizeof(float);
  if (CUresult r = device_->driver().cuMemcpyDtoHAsync(out, src, count * sizeof(float), device_->stream());
      r != kCudaSuccess)
    return Error::runtime(driver_error_text("cuMemcpyDtoHAsync", r));
  return device_->synchronize();
}

// Multiplies [batch, m, k] by [batch, k, n] into [batch, m, n]; e.g. [2, 3, 4] x [2, 4, 5] gives
// [2, 3, 5] with batch strides 12, 20 and 15.
Result<CudaTensor> batched_matmul(const CudaTensor& a, const CudaTensor& b) {
  const auto& sa = a.shape();
  const auto& sb = b.shape();
  if (sa.size() != 3 || sb.size() != 3 || sa[0] != sb[0] || sa[2] != sb[1])
    return Error::runtime("batched matmul shape mismatch: " + shape_text(sa) + " x " + shape_text(sb));
  if (!a.device() || a.device() != b.device()) return Error::runtime("batched matmul operands on different devices");
  const size_t batch = sa[0], m = sa[1], k = sa[2], n = sb[2];
  for (size_t d : {batch, m, k, n})
    if (d > static_cast<size_t>(INT_MAX))
      return Error::runtime("batched matmul dimension too large for cuBLAS: " + shape_text(sa) + " x " + shape_text(sb));
  const auto& device = a.device();
  if (k == 0) return CudaTensor::zeros(device, {batch, m, n});  // empty sums are zero
  auto c = CudaTensor::allocate(device, {batch, m, n});
  // With batch, m or n zero there is no output memory, and the empty tensor is the result.
  if (!c || c->numel() == 0) return c;
  const auto stride_a = static_cast<long long>(m * k);
  const auto stride_b = static_cast<long long>(k * n);
  const auto stride_c = static_cast<long long>(m * n);
  // Dense row-major operands, so the leading dimensions are k for A and n for B and C.
  if (auto st = gemm(*device, m, n, k, 1.0f, {a.floats(), k, false, stride_a}, {b.floats(), n, false, stride_b},
                     c->floats(), n, stride_c, batch);
      !st)
    return st.take_error();
  return c;
}

Status gemm(const CudaDevice& device, size_t m, size_t n, size_t k, float alpha, const GemmOperand& a,
            const GemmOperand& b, float* c, size_t ldc, long long c_stride, size_t batch, bool accumulate) {
  // Returns early only when there is no output; k == 0 still reaches cuBLAS here, which is why
  // batched_matmul handles that case itself.
  if (m == 0 || n == 0 || batch == 0) return {};
  for (size_t d : {m, n, k, a.ld, b.ld, ldc, batch})
    if (d > static_cast<size_t>(INT_MAX)) return Error::runtime("matrix product dimension too large for cuBLAS");
  if (auto st = device.make_current(); !st) return st;
  const CublasApi& blas = device.cublas();
  // beta 1 adds the product to what c already holds; beta 0 overwrites it.
  const float beta = accumulate ? 1.0f : 0.0f;
  // cuBLAS is column-major: the row-major C = op(A) op(B) is the column-major C^T = op(B)^T op(A)^T,
  // and a row-major matrix read column-major is its transpose, so the operands swap places and
  // keep their own transposition flags.
  const int opa = a.transposed ? kCublasOpT : kCublasOpN;
  const int opb = b.transposed ? kCublasOpT : kCublasOpN;
  const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
  if (batch == 1) {
    // For m=3, n=5, k=4, cuBLAS is asked for a 5 x 3 column-major result, which is the same memory
    // as the 3 x 5 row-major C.
    if (cublasStatus s = blas.cublasSgemm(device.blas_handle(), opb, opa, ni, mi, ki, &alpha, b.data,
                                          static_cast<int>(b.ld), a.data, static_cast<int>(a.ld), &beta, c,
                                          static_cast<int>(ldc));
        s != 0)
      return Error::runtime(cublas_error_text("cublasSgemm", s));
    return {};
  }
  // The batch strides follow the same swap as the operands: B's stride comes first, then A's.
  if (cublasStatus s = blas.cublasSgemmStridedBatched(device.blas_handle(), opb, opa, ni, mi, ki, &alpha, b.data,
                                                      static_cast<int>(b.ld), b.batch_stride, a.data,
                                                      static_cast<int>(a.ld), a.batch_stride, &beta, c,
                                                      static_cast<int>(ldc), c_stride, static_cast<int>(batch));
      s != 0)
    return Error::runtime(cublas_error_text("cublasSgemmStridedBatched", s));
  return {};
}

}  // namespace zir::cuda
