// Device choice, the warmed-up GPU slot, the CUDA loader and the warm-up, without a GPU. Every
// case runs in a forked child with its own environment, because the CUDA libraries are loaded
// once per process and the slot is process-wide. The child's driver is a missing file or the
// fake library from tests/fakes (host memory), never a real driver, so results do not depend on
// the machine.
#include <cstdlib>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/cuda_warmup.h"
#include "model/device.h"
#include "tensor/cuda/cuda_device.h"
#include "tensor/cuda/cuda_tensor.h"
#include "fake_cuda_harness.h"

namespace zir {
namespace {

// Builds the exact stderr line that select_device prints for one ordinal when the driver library
// cannot be loaded. kMissingDriver appears twice: once in the list of paths tried, and once as the
// start of the loader's own error text. For ordinal 2 the line begins "⚠️ CUDA Device 2
// initialization failed:".
std::string no_driver_failure(int ordinal) {
  return "⚠️ CUDA Device " + std::to_string(ordinal) +
         " initialization failed: CUDA driver library could not be opened (tried " + kMissingDriver + "): " +
         kMissingDriver + ": cannot open shared object file: No such file or directory";
}

// These constants are compared by plain string equality against the child's stderr lines, so any
// change of emoji, spacing or wording in the library must be copied here.
const std::string kForcedCpu = "📊 CUDA_VISIBLE_DEVICES is empty, forcing CPU mode";
const std::string kFallback = "⚠️ All CUDA devices failed or not available, falling back to CPU";
const std::string kUsingCpu = "📊 ZIR using device: Cpu";
const std::string kReuse = "📊 ZIR reusing warmed-up CUDA device";
const std::string kWarmupOk = "📊 CUDA warmup: cuBLAS initialized successfully";

// Runs inside the child; the returned text becomes run.out, so a CPU choice reads "Cpu" and a CUDA
// choice reads "Cuda(CudaDevice(DeviceId(n)))".
std::string select_and_describe() { return select_device().debug_text(); }

// ---- select_device without a driver: how many ordinals each CUDA_VISIBLE_DEVICES value tries --

struct VisibleDevicesCase {
  // The label names the generated test and is printed in failure messages.
  const char* label;
  // std::nullopt leaves the variable unset in the child, which differs from the empty string:
  // unset tries four ordinals, while empty forces the CPU without trying any.
  std::optional<std::string> value;
  // Number of "initialization failed" lines expected, one per ordinal counted from 0, before the
  // fallback line.
  int ordinals_tried;  // 0: the CPU is forced
};

// Makes gtest print the label instead of a byte dump of the struct when a case fails.
void PrintTo(const VisibleDevicesCase& c, std::ostream* os) { *os << c.label; }

class SelectWithoutDriver : public ::testing::TestWithParam<VisibleDevicesCase> {};

// Every case ends on the CPU, because the child has no loadable driver; the cases differ only in
// the stderr lines that lead there.
TEST_P(SelectWithoutDriver, PrintsTheLinesInOrder) {
  const auto& c = GetParam();
  ChildRun run = run_child({{"CUDA_VISIBLE_DEVICES", c.value}}, select_and_describe);
  // ASSERT rather than EXPECT, so a child that crashed or exited early stops the test before its
  // partial output is compared.
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Cpu");
  std::vector<std::string> expected;
  // The forced-CPU path prints one line and skips both the per-ordinal failures and the fallback
  // line.
  if (c.ordinals_tried == 0) {
    expected.push_back(kForcedCpu);
  } else {
    // Ordinals are numbered by position and not by the value written: " 3 , 7 " expects failures
    // for ordinals 0 and 1.
    for (int i = 0; i < c.ordinals_tried; ++i) expected.push_back(no_driver_failure(i));
    expected.push_back(kFallback);
  }
  // Both paths end with the same "using device" line.
  expected.push_back(kUsingCpu);
  EXPECT_EQ(run.err_lines, expected);
}

// The table shows these rules. Pieces made only of white space are not counted, yet a non-empty
// value whose pieces are all blank (" ", ",,") still tries one ordinal. A UUID counts as one
// entry. Any malformed UTF-8 makes the whole value behave like an unset variable (4 ordinals),
// even after a valid "0,". Labels must be letters, digits and underscores, because the last lambda
// turns them into test names.
INSTANTIATE_TEST_SUITE_P(
    VisibleDevices, SelectWithoutDriver,
    ::testing::Values(VisibleDevicesCase{"empty", std::string(""), 0},
                      VisibleDevicesCase{"unset", std::nullopt, 4},
                      VisibleDevicesCase{"one_blank", std::string(" "), 1},
                      VisibleDevicesCase{"only_commas", std::string(",,"), 1},
                      VisibleDevicesCase{"zero_one", std::string("0,1"), 2},
                      VisibleDevicesCase{"numbers_in_blanks", std::string(" 3 , 7 "), 2},
                      VisibleDevicesCase{"uuid_counts_once", std::string("GPU-8e6b1c2a-0f3d-4a5e"), 1},
                      VisibleDevicesCase{"trailing_comma", std::string("5,"), 1},
                      VisibleDevicesCase{"tab_and_newline_pieces", std::string("\t,\n,2"), 1},
                      // U+3000 and U+00A0 are White_Space; U+200B (zero-width space) is not.
                      VisibleDevicesCase{"unicode_white_space", std::string("\u3000,\u00a0 ,\u2028"), 1},
                      VisibleDevicesCase{"zero_width_space_counts", std::string("0,\u200b"), 2},
                      VisibleDevicesCase{"next_line_is_white_space", std::string("1,\u0085"), 1},
                      VisibleDevicesCase{"invalid_utf8", std::string("\xff"), 4},
                      VisibleDevicesCase{"overlong_utf8", std::string("\xc0\xaf,1"), 4},
                      VisibleDevicesCase{"encoded_surrogate", std::string("\xed\xa0\x80"), 4},
                      VisibleDevicesCase{"truncated_utf8", std::string("0,\xe3\x80"), 4}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- select_device with the fake driver ------------------------------------------------------

TEST(SelectDevice, OpensTheFirstWorkingOrdinal) {
  // With the fake and no restriction, ordinal 0 opens at once. The id counts successful opens in
  // this child, so the first device is 1.
  ChildRun run = run_child(kFake, select_and_describe);
  EXPECT_EQ(run.out, "Cuda(CudaDevice(DeviceId(1)))");
  // select_device prints two lines on success: the ordinal it chose, then the device it opened.
  EXPECT_EQ(run.err_lines, (std::vector<std::string>{"📊 ZIR using device: Cuda(0)",
                                                      "📊 ZIR using device: Cuda(CudaDevice(DeviceId(1)))"}));
}

TEST(SelectDevice, ReportsEachFailedOrdinalWithTheDriverCode) {
  // "a,b" has two entries, so ordinals 0 and 1 are tried; cuInit fails for both, so each ordinal's
  // attempt starts from driver initialisation again and reports the same code.
  ChildRun run = run_child(fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuInit=100"}, {"CUDA_VISIBLE_DEVICES", "a,b"}}),
                           select_and_describe);
  // A failure text gives the driver call, the code's name, its number and the driver's own
  // description.
  const std::string why = "cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected";
  EXPECT_EQ(run.out, "Cpu");
  EXPECT_EQ(run.err_lines, (std::vector<std::string>{"⚠️ CUDA Device 0 initialization failed: " + why,
                                                      "⚠️ CUDA Device 1 initialization failed: " + why, kFallback,
                                                      kUsingCpu}));
}

TEST(SelectDevice, LoadOnLaterOrdinalLeavesSlotEmptyAndNextLoadStartsAtZero) {
  // Two devices; only the first cuDeviceGet call (ordinal 0 of the first load) fails.
  ChildRun run = run_child(fake_with({{"ZIR_FAKE_CUDA_DEVICES", "2"}, {"ZIR_FAKE_CUDA_FAIL", "cuDeviceGet@1=101"}}),
                           [] {
                             // Ordinal 0 fails, so the first call goes on to ordinal 1, which
                             // opens with id 1.
                             ComputeDevice first = select_device();
                             // select_device does not fill the slot by itself; only
                             // store_warmed_cuda_device does, so the slot is still empty here.
                             bool slot_empty = !warmed_cuda_device_copy().has_value();
                             // The failure spec "@1" covers only the first cuDeviceGet call, so
                             // the second selection starts again at ordinal 0, succeeds there and
                             // opens a new device with id 2.
                             ComputeDevice second = select_device();
                             return std::string(slot_empty ? "empty" : "held") + " " +
                                    std::to_string(first.cuda_handle()->ordinal()) + " " +
                                    std::to_string(second.cuda_handle()->ordinal()) + " " +
                                    (first.same_as(second) ? "same" : "distinct");
                           });
  // "distinct" shows the second selection neither reused nor found the first device.
  EXPECT_EQ(run.out, "empty 1 0 distinct");
  EXPECT_EQ(run.err_lines,
            (std::vector<std::string>{
                "⚠️ CUDA Device 0 initialization failed: cuDeviceGet failed: CUDA_ERROR_INVALID_DEVICE (101): "
                "invalid device ordinal (ordinal 0)",
                "📊 ZIR using device: Cuda(1)", "📊 ZIR using device: Cuda(CudaDevice(DeviceId(1)))",
                "📊 ZIR using device: Cuda(0)", "📊 ZIR using device: Cuda(CudaDevice(DeviceId(2)))"}));
}

// ---- the warmed-up slot ------------------------------------------------------------------------

TEST(WarmedSlot, StartsEmptyStoresSharesAndReplaces) {
  ChildRun run = run_child(kFake, [] {
    std::string log;
    // A fresh child starts with an empty slot.
    log += warmed_cuda_device_copy() ? "held;" : "empty;";
    // value() relies on the fake opening ordinal 0 without error.
    ComputeDevice a = open_cuda_device(0).value();
    store_warmed_cuda_device(a);
    // The slot hands out a copy that shares the stored device; same_as compares identity, not
    // ordinal.
    auto copy = warmed_cuda_device_copy();
    log += copy && copy->same_as(a) ? "a;" : "not-a;";
    // A model holding the first device keeps it alive after the slot replaces it.
    ComputeDevice model_device = *copy;
    copy.reset();
    // Dropping both local holders of a leaves the slot and model_device as its only holders.
    a = ComputeDevice::cpu();
    ComputeDevice b = open_cuda_device(0).value();
    // Storing b replaces the slot's holder of a; a now lives on only through model_device.
    store_warmed_cuda_device(b);
    auto now = warmed_cuda_device_copy();
    log += now && now->same_as(b) ? "b;" : "not-b;";
    log += now->debug_text() + ";" + model_device.debug_text() + ";";
    // With two devices alive the fake counts 2 × 5 = 10 resources.
    log += "live=" + std::to_string(fake_live()) + ";";
    model_device = ComputeDevice::cpu();  // last holder of the first device lets go
    // Back to 5: the replaced slot kept no hidden reference to the first device, and b is still
    // held by the slot.
    log += "live=" + std::to_string(fake_live());
    return log;
  });
  // Each open device holds 5 fake resources: context, stream, cuBLAS handle, cuRAND generator and
  // the kernel module.
  EXPECT_EQ(run.out,
            "empty;a;b;Cuda(CudaDevice(DeviceId(2)));Cuda(CudaDevice(DeviceId(1)));live=10;live=5");
  // Storing into and copying from the slot print nothing.
  EXPECT_TRUE(run.err_lines.empty());
}

TEST(WarmedSlot, SelectReusesTheStoredDeviceWithoutOpening) {
  ChildRun run = run_child(kFake, [] {
    ComputeDevice warmed = open_cuda_device(0).value();
    store_warmed_cuda_device(warmed);
    // Takes a baseline so the difference below counts only opens done by the two selections.
    const uint64_t opened = cuda::devices_opened();
    ComputeDevice first = select_device();
    ComputeDevice second = select_device();
    // Both selections return the stored device itself, not a new open on the same ordinal.
    bool shared = first.same_as(warmed) && second.same_as(warmed);
    return std::string(shared ? "shared" : "not-shared") + " opened+" +
           std::to_string(cuda::devices_opened() - opened);
  });
  EXPECT_EQ(run.out, "shared opened+0");
  const std::string using_warmed = "📊 ZIR using device: Cuda(CudaDevice(DeviceId(1)))";
  // Each reuse prints the reuse line followed by the usual "using device" line.
  EXPECT_EQ(run.err_lines, (std::vector<std::string>{kReuse, using_warmed, kReuse, using_warmed}));
}

TEST(WarmedSlot, EmptyVisibleDevicesWinsOverTheStoredDevice) {
  ChildRun run = run_child(fake_with({{"CUDA_VISIBLE_DEVICES", ""}}), [] {
    // The slot keeps its own holder, so the temporary returned by open_cuda_device stays alive
    // after this statement.
    store_warmed_cuda_device(open_cuda_device(0).value());
    std::string text = select_and_describe();
    auto still = warmed_cuda_device_copy();
    // An empty CUDA_VISIBLE_DEVICES makes select_device choose the CPU ahead of the slot, yet it
    // leaves the stored device in place.
    return text + (still ? " slot-kept" : " slot-lost");
  });
  EXPECT_EQ(run.out, "Cpu slot-kept");
  EXPECT_EQ(run.err_lines, (std::vector<std::string>{kForcedCpu, kUsingCpu}));
}

// ---- opening a device: the loader, each failing step, release order ---------------------------

struct OpenFailureCase {
  const char* label;
  Env env;
  // Compared with the error's whole message, not a prefix.
  std::string error;  // the whole error text
  // The default of 0 means the fake was loaded and every resource made before the failing step was
  // released.
  long live_after = 0;  // resources the fake still holds; -1 when the fake was never loaded
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.label; }

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// Each case breaks exactly one step of opening ordinal 0 and checks that the error names it, that
// the fake holds no leftovers, and that the failed open is not counted in devices_opened.
TEST_P(OpenFailure, NamesWhatFailedAndReleasesWhatWasMade) {
  const auto& c = GetParam();
  ChildRun run = run_child(c.env, [] {
    auto dev = open_cuda_device(0);
    // dev holds either a device or an error; on success the text "opened" would never match any
    // case.
    std::string out = dev ? "opened" : dev.error().message;
    return out + "|live=" + std::to_string(fake_live()) + "|opened=" + std::to_string(cuda::devices_opened());
  });
  EXPECT_EQ(run.out, c.error + "|live=" + std::to_string(c.live_after) + "|opened=0");
  // open_cuda_device returns its error instead of printing it; the printed failure lines in the
  // selection tests come from select_device.
  EXPECT_TRUE(run.err_lines.empty());
}

// An empty Env gives the child no fake, so the default driver path kMissingDriver is tried. The
// other cases use the fake and set one failure spec, "call=code" or "call@n=code", where n picks
// the n-th call of that name. The make_current case shows cuCtxSetCurrent is checked even though
// it does not appear in the creation trace below.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"cuda_driver_missing",
                        {},
                        std::string("CUDA driver library could not be opened (tried ") + kMissingDriver +
                            "): " + kMissingDriver + ": cannot open shared object file: No such file or directory",
                        -1},
        OpenFailureCase{"cublas_missing",
                        fake_with({{"ZIR_CUBLAS_LIB", "/nonexistent/libcublas.so.12"}}),
                        "cuBLAS library could not be opened (tried /nonexistent/libcublas.so.12): "
                        "/nonexistent/libcublas.so.12: cannot open shared object file: No such file or directory"},
        OpenFailureCase{"curand_missing",
                        fake_with({{"ZIR_CURAND_LIB", "/nonexistent/libcurand.so.10"}}),
                        "cuRAND library could not be opened (tried /nonexistent/libcurand.so.10): "
                        "/nonexistent/libcurand.so.10: cannot open shared object file: No such file or directory"},
        OpenFailureCase{"driver_lacks_symbol",
                        {{"ZIR_CUDA_DRIVER_LIB", ZIR_FAKE_CUDA_NOSTREAMS_LIB}},
                        std::string("CUDA driver library ") + ZIR_FAKE_CUDA_NOSTREAMS_LIB +
                            " lacks the symbol cuStreamCreate",
                        -1},
        // The driver cannot name this one (like the toolkit's stub library); our table does.
        OpenFailureCase{"stub_driver",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuInit=34"}}),
                        "cuInit failed: CUDA_ERROR_STUB_LIBRARY (34)"},
        OpenFailureCase{"no_device_zero",
                        fake_with({{"ZIR_FAKE_CUDA_DEVICES", "0"}}),
                        "cuDeviceGet failed: CUDA_ERROR_INVALID_DEVICE (101): invalid device ordinal (ordinal 0)"},
        OpenFailureCase{"context",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuDevicePrimaryCtxRetain=2"}}),
                        "cuDevicePrimaryCtxRetain failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
        OpenFailureCase{"make_current",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuCtxSetCurrent=201"}}),
                        "cuCtxSetCurrent failed: CUDA_ERROR_INVALID_CONTEXT (201): invalid device context"},
        OpenFailureCase{"stream",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuStreamCreate=2"}}),
                        "cuStreamCreate failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
        OpenFailureCase{"unnamed_driver_code",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuStreamCreate=4242"}}),
                        "cuStreamCreate failed: CUresult 4242"},
        OpenFailureCase{"cublas_handle",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cublasCreate=1"}}),
                        "cublasCreate failed: CUBLAS_STATUS_NOT_INITIALIZED (1)"},
        OpenFailureCase{"cublas_stream",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cublasSetStream=14"}}),
                        "cublasSetStream failed: CUBLAS_STATUS_INTERNAL_ERROR (14)"},
        OpenFailureCase{"curand_generator",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "curandCreateGenerator=203"}}),
                        "curandCreateGenerator failed: CURAND_STATUS_INITIALIZATION_FAILED (203)"},
        OpenFailureCase{"curand_stream",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "curandSetStream=999"}}),
                        "curandSetStream failed: CURAND_STATUS_INTERNAL_ERROR (999)"},
        // A build without nvcc: the device reports it before the driver is asked for anything.
        OpenFailureCase{"no_kernels_built",
                        fake_with({{"ZIR_CUDA_PTX", ""}}),
                        "no CUDA kernels were built into this module (nvcc was not found when it was built)"},
        OpenFailureCase{"unreadable_kernel_image",
                        fake_with({{"ZIR_CUDA_PTX", "/nonexistent/zir-test/kernels.ptx"}}),
                        "cannot read the PTX image /nonexistent/zir-test/kernels.ptx"},
        OpenFailureCase{"kernel_module",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuModuleLoadData=218"}}),
                        "cuModuleLoadData failed: CUDA_ERROR_INVALID_PTX (218): a PTX JIT compilation failed"},
        OpenFailureCase{"kernel_entry_missing",
                        fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuModuleGetFunction@3=500"}}),
                        "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (500): named symbol not found "
                        "(zir_conv_silu_qkv)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpenDevice, CreatesInOrderOnANonBlockingStreamAndReleasesInReverse) {
  ChildRun run = run_child(kFake, [] {
    ComputeDevice dev = open_cuda_device(0).value();
    // Until the last holder lets go, all five resources stay alive.
    ComputeDevice holder = dev;  // a second holder: dropping one releases nothing
    dev = ComputeDevice::cpu();
    // Recorded after the first holder let go and before the second did.
    std::string before = "live=" + std::to_string(fake_live()) + "\n";
    holder = ComputeDevice::cpu();
    // The trace lists every driver and library call in order, so it shows both the creation order
    // and the release order.
    return before + fake_trace() + "live=" + std::to_string(fake_live());
  });
  // Release runs in exact reverse of creation; cuInit has no matching release, and the stream is
  // created with flags=1 on context 0 and then attached to both cuBLAS and cuRAND.
  EXPECT_EQ(run.out,
            "live=5\n"
            "cuInit\n"
            "cuDevicePrimaryCtxRetain 0\n"
            "cuStreamCreate stream1 flags=1 ctx=0\n"
            "cublasCreate ctx=0\n"
            "cublasSetStream stream1\n"
            "curandCreateGenerator type=100\n"
            "curandSetStream stream1\n"
            "cuModuleLoadData module1 ctx=0\n"
            "cuModuleUnload module1\n"
            "curandDestroyGenerator\n"
            "cublasDestroy\n"
            "cuStreamDestroy stream1\n"
            "cuDevicePrimaryCtxRelease 0\n"
            "live=0");
}

// ---- device tensors and the batched product (checked against a plain host product) -----------

std::vector<float> host_batched_product(const std::vector<float>& a, const std::vector<float>& b, size_t batch,
                                        size_t m, size_t k, size_t n) {
  // Host reference in row-major order: a is [batch, m, k] and b is [batch, k, n]. For batch 3, m
  // 5, k 2, the element s=1, i=2, p=1 of a sits at 10 + 4 + 1 = 15.
  std::vector<float> c(batch * m * n, 0.0f);
  for (size_t s = 0; s < batch; ++s)
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) {
        // acc starts at 0, so k = 0 gives an all-zero result, which the {1, 3, 0, 2} case expects.
        float acc = 0.0f;
        for (size_t p = 0; p < k; ++p) acc += a[s * m * k + i * k + p] * b[s * k * n + p * n + j];
        c[s * m * n + i * n + j] = acc;
      }
  return c;
}

struct ProductCase {
  // a is [batch, m, k], b is [batch, k, n] and the result is [batch, m, n].
  size_t batch, m, k, n;
};

// Prints the two operand shapes, so a failing case reads like "[3, 5, 2] x [3, 2, 4]".
void PrintTo(const ProductCase& c, std::ostream* os) {
  *os << "[" << c.batch << ", " << c.m << ", " << c.k << "] x [" << c.batch << ", " << c.k << ", " << c.n << "]";
}

class BatchedProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(BatchedProduct, MatchesTheHostProduct) {
  const auto c = GetParam();
  ChildRun run = run_child(kFake, [c] {
    // Opens the device directly, bypassing select_device and the slot.
    auto dev = cuda::CudaDevice::open(0).value();
    std::vector<float> a(c.batch * c.m * c.k), b(c.batch * c.k * c.n);
    // Inputs are small integers (−3..3) and halves (−1..1), so every product and partial sum is
    // exact in float; this is what lets the comparison below use == whatever order the device sums
    // in.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.5f;
    auto da = cuda::CudaTensor::from_host(dev, {c.batch, c.m, c.k}, a.data()).value();
    auto db = cuda::CudaTensor::from_host(dev, {c.batch, c.k, c.n}, b.data()).value();
    auto dc = cuda::batched_matmul(da, db);
    if (!dc) return dc.error().message;
    // Pre-filled with −1 rather than 0, so a result that to_host never wrote cannot pass for the
    // zeros the k = 0 case expects.
    std::vector<float> got(dc->numel(), -1.0f);
    if (auto st = dc->to_host(got.data()); !st) return st.error().message;
    std::vector<float> want = host_batched_product(a, b, c.batch, c.m, c.k, c.n);
    // Checked before the values, so a result of the wrong shape reports "wrong shape" even when
    // its elements happen to match.
    if (dc->shape() != std::vector<size_t>{c.batch, c.m, c.n}) return std::string("wrong shape");
    return std::string(got == want ? "equal" : "different");
  });
  EXPECT_EQ(run.out, "equal");
}

// The last two cases cover an empty inner dimension (k = 0, all-zero output) and an empty output
// (m = 0, no elements).
INSTANTIATE_TEST_SUITE_P(Shapes, BatchedProduct,
                         ::testing::Values(ProductCase{1, 2, 3, 4}, ProductCase{3, 5, 2, 4}, ProductCase{2, 1, 7, 1},
                                           ProductCase{1, 3, 0, 2}, ProductCase{2, 0, 3, 4}));

TEST(BatchedProductErrors, RejectsMismatchedShapes) {
  ChildRun run = run_child(kFake, [] {
    auto dev = cuda::CudaDevice::open(0).value();
    // Zero-filled contents do not matter here; only the shapes are checked.
    auto a = cuda::CudaTensor::zeros(dev, {1, 2, 3}).value();
    auto b = cuda::CudaTensor::zeros(dev, {1, 4, 2}).value();
    // The inner sizes differ (3 against 4), so the product must fail and quote both shapes.
    auto c = cuda::batched_matmul(a, b);
    return c ? std::string("ok") : c.error().message;
  });
  EXPECT_EQ(run.out, "batched matmul shape mismatch: [1, 2, 3] x [1, 4, 2]");
}

// ---- the warm-up ---------------------------------------------------------------------------------

std::string warmup_kind(CudaWarmupOutcome::Kind k) {
  // Maps every enumerator; the "?" after the switch is reached only for a value outside the enum.
  switch (k) {
    case CudaWarmupOutcome::Kind::Skipped: return "skipped";
    case CudaWarmupOutcome::Kind::Failed: return "failed";
    case CudaWarmupOutcome::Kind::Succeeded: return "succeeded";
  }
  return "?";
}

// Packs the outcome kind, its error text (empty on success), the slot's contents and the fake's
// live count into one line separated by "|".
std::string run_warmup_and_describe() {
  CudaWarmupOutcome o = run_cuda_warmup();
  auto slot = warmed_cuda_device_copy();
  return warmup_kind(o.kind) + "|" + o.error + "|" + (slot ? slot->debug_text() : "empty") +
         "|live=" + std::to_string(fake_live());
}

TEST(CudaWarmup, SkipsWithoutADriver) {
  // Without a driver, the warm-up reports Skipped rather than Failed and leaves the slot empty;
  // live=-1 because the fake was never loaded.
  ChildRun run = run_child({}, run_warmup_and_describe);
  const std::string why = std::string("CUDA driver library could not be opened (tried ") + kMissingDriver + "): " +
                          kMissingDriver + ": cannot open shared object file: No such file or directory";
  EXPECT_EQ(run.out, "skipped|" + why + "|empty|live=-1");
  // The skip prints exactly one warning line that carries the loader's reason.
  EXPECT_EQ(run.err_lines, std::vector<std::string>{"⚠️ CUDA warmup skipped (no GPU): " + why});
}

TEST(CudaWarmup, SkipsWhenTheDriverHasNoDevice) {
  // The fake loads but cuInit reports no device: still Skipped, and live=0 shows nothing was kept.
  ChildRun run = run_child(fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuInit=100"}}), run_warmup_and_describe);
  const std::string why = "cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected";
  EXPECT_EQ(run.out, "skipped|" + why + "|empty|live=0");
  EXPECT_EQ(run.err_lines, std::vector<std::string>{"⚠️ CUDA warmup skipped (no GPU): " + why});
}

TEST(CudaWarmup, RunsFiveProductsThenStoresTheDevice) {
  ChildRun run = run_child(kFake, [] {
    std::string out = run_warmup_and_describe();
    std::string products;
    for (const auto& line : split_lines(fake_trace()))
      if (line.rfind("cublasSgemm", 0) == 0) products += line + ";";
    return out + "|" + products;
  });
  // Column-major view of [1,n,384]x[1,384,n]: m = n = the row count, k = 384, on device 0's context.
  EXPECT_EQ(run.out,
            "succeeded||Cuda(CudaDevice(DeviceId(1)))|live=5|"
            "cublasSgemm 2x2x384 ctx=0;cublasSgemm 32x32x384 ctx=0;cublasSgemm 64x64x384 ctx=0;"
            "cublasSgemm 128x128x384 ctx=0;cublasSgemm 384x384x384 ctx=0;");
  EXPECT_EQ(run.err_lines, std::vector<std::string>{kWarmupOk});
}

TEST(CudaWarmup, FallsBackToPlainAllocationWhenPoolsAreUnsupported) {
  // Code 801 on the pool allocator still ends in success with the same slot and resource count,
  // which shows the warm-up does not need pools.
  ChildRun run = run_child(fake_with({{"ZIR_FAKE_CUDA_FAIL", "cuMemAllocAsync=801"}}), run_warmup_and_describe);
  EXPECT_EQ(run.out, "succeeded||Cuda(CudaDevice(DeviceId(1)))|live=5");
}

TEST(CudaWarmup, LaterWarmupReplacesTheSlotWhileModelsKeepTheirDevice) {
  ChildRun run = run_child(kFake, [] {
    std::string out;
    // The first warm-up stores device 1, and the model's selection reuses it.
    out += warmup_kind(run_cuda_warmup().kind) + ";";
    ComputeDevice model = select_device();
    // The second warm-up opens a new device (id 2) and replaces the slot, while the earlier model
    // keeps device 1.
    out += warmup_kind(run_cuda_warmup().kind) + ";";
    ComputeDevice later_model = select_device();
    out += model.debug_text() + ";" + later_model.debug_text() + ";" + warmed_cuda_device_copy()->debug_text();
    return out;
  });
  EXPECT_EQ(run.out,
            "succeeded;succeeded;Cuda(CudaDevice(DeviceId(1)));Cuda(CudaDevice(DeviceId(2)));"
            "Cuda(CudaDevice(DeviceId(2)))");
  // The warm-ups print only their success line; the selections print reuse lines and no open
  // failures.
  EXPECT_EQ(run.err_lines, (std::vector<std::string>{kWarmupOk, kReuse,
                                                      "📊 ZIR using device: Cuda(CudaDevice(DeviceId(1)))",
                                                      kWarmupOk, kReuse,
                                                      "📊 ZIR using device: Cuda(CudaDevice(DeviceId(2)))"}));
}

struct WarmupFailureCase {
  const char* label;
  // The ZIR_FAKE_CUDA_FAIL spec, set only after a clean first warm-up.
  const char* fail;
  std::string error;
};

void PrintTo(const WarmupFailureCase& c, std::ostream* os) { *os << c.label; }

class WarmupFailure : public ::testing::TestWithParam<WarmupFailureCase> {};

// A failing zero tensor or product: nothing printed, the device released, the slot keeps what an
// earlier warm-up stored.
TEST_P(WarmupFailure, RaisesTheTextAndLeavesTheSlot) {
  const auto& c = GetParam();
  ChildRun run = run_child(kFake, [&c] {
    // The clean first run fills the slot with device 1, which the failing run must leave alone.
    std::string out = warmup_kind(run_cuda_warmup().kind) + ";";
    // Set only now, so the first warm-up is unaffected; "@n" counts calls since the child started,
    // including those of the first run.
    setenv("ZIR_FAKE_CUDA_FAIL", c.fail, 1);
    // The slot's device accounts for the 5 resources counted here.
    const long live_before = fake_live();
    CudaWarmupOutcome o = run_cuda_warmup();
    out += warmup_kind(o.kind) + ";" + o.error + ";" + warmed_cuda_device_copy()->debug_text() + ";";
    // Equal counts mean the failing run released every resource it had made.
    out += fake_live() == live_before ? "released" : "leaked " + std::to_string(fake_live() - live_before);
    return out;
  });
  // The slot still shows device 1, so a failed warm-up stores nothing.
  EXPECT_EQ(run.out, "succeeded;failed;" + c.error + ";Cuda(CudaDevice(DeviceId(1)));released");
  EXPECT_EQ(run.err_lines, std::vector<std::string>{kWarmupOk});
}

// Call counts run on from the first (successful) warm-up: 5 products, 10 memsets, 5 syncs.
INSTANTIATE_TEST_SUITE_P(
    Steps, WarmupFailure,
    ::testing::Values(
        WarmupFailureCase{"third_product", "cublasSgemm@8=13", "cublasSgemm failed: CUBLAS_STATUS_EXECUTION_FAILED (13)"},
        WarmupFailureCase{"first_zeros", "cuMemsetD32Async@11=700",
                          "cuMemsetD32Async failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory access was "
                          "encountered"},
        WarmupFailureCase{"allocation", "cuMemAllocAsync@16=2",
                          "cuMemAllocAsync failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
        WarmupFailureCase{"asynchronous_failure", "cuStreamSynchronize@10=700",
                          "cuStreamSynchronize failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory access "
                          "was encountered"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zir
