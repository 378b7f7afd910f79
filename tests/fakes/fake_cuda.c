/* A stand-in for the CUDA driver, cuBLAS and cuRAND in one shared library, for tests on machines
 * without a GPU: "device" memory is host memory, the matrix products are computed on the CPU and
 * a launched kernel runs its host twin (fake_cuda_kernels.cpp) for every thread index. A module
 * image must be non-empty text; its functions are the kernels that have a host twin. Behaviour
 * is chosen through the environment:
 *   ZIR_FAKE_CUDA_DEVICES  number of devices cuDeviceGet accepts (default 1)
 *   ZIR_FAKE_CUDA_FAIL     comma-separated "symbol=code" (every call of that entry point fails
 *                          with the code) or "symbol@k=code" (only its k-th call, counted from 1)
 *   ZIR_FAKE_CUDA_COUNT_ONLY  when set, products and kernels are counted but not computed (the
 *                          results are garbage): for counting launches of large workloads
 * Every call that creates or releases something is appended to a trace that tests read through
 * zir_fake_trace(); zir_fake_live() counts what is still held; zir_fake_counts() tells how many
 * kernel launches, cuBLAS products and host-device copies were made so far. Building with
 * -DZIR_FAKE_WITHOUT_STREAMS leaves out cuStreamCreate, to test a library that lacks a symbol. */
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Gives the exported entry points default symbol visibility, so a lookup by their CUDA, cuBLAS and
   cuRAND names finds them in the shared library even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

/* A device address is a host pointer carried as a 64-bit integer; every use converts it back
   through uintptr_t. */
typedef unsigned long long devptr;

/* Guards the trace, the call counters, the reference counts and the byte counts. FAIL_IF_INJECTED
   unlocks it before returning, so that macro may only run while the lock is held. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_trace[1 << 16];
static size_t g_trace_len;
/* Number of things created and not yet released (retained contexts, streams, allocations, modules,
   cuBLAS handles, generators): each create adds one and each release takes one away. */
static long g_live;
static int g_initialised;
/* Retain count per device ordinal; 64 entries match the cap that device_count puts on the number
   of devices. */
static int g_primary_refs[64];
/* Thread-local, as the current context is per thread: a context set on one thread is not current
   on another, and it is NULL until cuCtxSetCurrent runs on that thread. */
static __thread void* g_current_ctx;

/* One primary context per ordinal; its address is the context handle. */
static char g_contexts[64];

/* The id is only printed in trace lines, so tests can pair a creation with its destruction and
   with the SetStream calls that name it. */
struct fake_stream {
  int id;
};
#ifndef ZIR_FAKE_WITHOUT_STREAMS
/* Ids start at 1 so that "stream0" in a trace line can only mean a null stream. */
static int g_next_stream_id = 1;
#endif

/* Appends one formatted line and a newline; every caller holds g_lock. */
static void trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(g_trace + g_trace_len, sizeof g_trace - g_trace_len, fmt, ap);
  va_end(ap);
  /* The length advances only when the text, its newline and the terminator all fit: with 65500
     bytes used of 65536 and a 34-character line, 65535 < 65536, so the newline lands at 65534 and
     the terminator at 65535. */
  if (n > 0 && g_trace_len + (size_t)n + 1 < sizeof g_trace) {
    g_trace_len += (size_t)n;
    g_trace[g_trace_len++] = '\n';
    g_trace[g_trace_len] = '\0';
  }
}

/* Counts calls per entry point and returns the failure code chosen for this call, or 0. */
#define MAX_COUNTED 64
/* Slots are filled in order, so the first empty name ends the used part; names longer than 47
   characters are cut to fit. */
static char g_counted_names[MAX_COUNTED][48];
static long g_counted_calls[MAX_COUNTED];

/* Returns this call's number for the symbol, counted from 1: its first call claims the first empty
   slot. Once all 64 slots hold other names, it returns 0. */
static long count_call(const char* sym) {
  for (int i = 0; i < MAX_COUNTED; ++i) {
    if (g_counted_names[i][0] == '\0') {
      snprintf(g_counted_names[i], sizeof g_counted_names[i], "%s", sym);
      return g_counted_calls[i] = 1;
    }
    if (strcmp(g_counted_names[i], sym) == 0) return ++g_counted_calls[i];
  }
  return 0;
}

/* Counts every call even when ZIR_FAKE_CUDA_FAIL is unset, so "@k" counts from the process start.
   The variable is read on each call, so a test can change it between calls. For
   "cuMemAlloc@2=2,cuInit=3", the second cuMemAlloc call finds only=2, matches and returns 2.
   "cuMemAllocAsync=2" never applies to cuMemAlloc, because the character after the name must be
   '=' or '@'. */
static int injected_failure(const char* sym) {
  long call = count_call(sym);
  const char* spec = getenv("ZIR_FAKE_CUDA_FAIL");
  if (spec == NULL) return 0;
  size_t len = strlen(sym);
  const char* p = spec;
  while (*p) {
    const char* end = strchr(p, ',');
    if (end == NULL) end = p + strlen(p);
    /* The entry must be longer than the name, so p[len] is read inside this entry and not past its
       comma. */
    if ((size_t)(end - p) > len && strncmp(p, sym, len) == 0 && (p[len] == '=' || p[len] == '@')) {
      const char* q = p + len;
      long only = 0;
      /* strtol leaves q after the digits; when no '=' follows them, the entry is ignored. "@0"
         gives only=0 and so applies to every call. */
      if (*q == '@') only = strtol(q + 1, (char**)&q, 10);
      if (*q == '=' && (only == 0 || only == call)) return (int)strtol(q + 1, NULL, 10);
    }
    /* Steps past the comma, or stays on the terminator so that the loop ends. */
    p = *end ? end + 1 : end;
  }
  return 0;
}

/* Read on each call. Negative values become 0, values above 64 become 64 so that an ordinal always
   indexes the 64-entry arrays, and text atoi cannot read becomes 0. */
static int device_count(void) {
  const char* v = getenv("ZIR_FAKE_CUDA_DEVICES");
  int n = v ? atoi(v) : 1;
  if (n < 0) n = 0;
  if (n > 64) n = 64;
  return n;
}

/* On an injected code, traces "<symbol> failed <code>", releases g_lock and returns the code from
   the enclosing function; do/while(0) makes it one statement after an if. */
#define FAIL_IF_INJECTED(sym)         \
  do {                                \
    int code_ = injected_failure(sym); \
    if (code_ != 0) {                 \
      trace("%s failed %d", sym, code_); \
      pthread_mutex_unlock(&g_lock);  \
      return code_;                   \
    }                                 \
  } while (0)

/* Host twins of the kernels (fake_cuda_kernels.cpp). */
const void* zir_fake_find_kernel(const char* entry);
const char* zir_fake_kernel_name(const void* twin);
/* Runs the host twin for each of `threads` indices with the launch's parameter array. */
void zir_fake_run_kernel(const void* twin, size_t threads, void** params);

/* Reported by zir_fake_counts: each cuBLAS call is one product, a strided batch included however
   many matrices it holds, and copies are counted per call, not per byte. */
static long g_launches, g_products, g_uploads, g_downloads;

/* Read on each call, so a test can switch computing off and on between launches. */
static int count_only(void) { return getenv("ZIR_FAKE_CUDA_COUNT_ONLY") != NULL; }

/* ---- test access ---- */
EXPORT const char* zir_fake_trace(void) { return g_trace; }
/* Zero once everything a test created has been released. */
EXPORT long zir_fake_live(void) { return g_live; }
/* "launches=L products=P uploads=U downloads=D" */
EXPORT const char* zir_fake_counts(void) {
  /* A static buffer: each call overwrites the text that an earlier call returned. */
  static char text[128];
  pthread_mutex_lock(&g_lock);
  snprintf(text, sizeof text, "launches=%ld products=%ld uploads=%ld downloads=%ld", g_launches, g_products,
           g_uploads, g_downloads);
  pthread_mutex_unlock(&g_lock);
  return text;
}

/* ---- driver ---- */
EXPORT int cuInit(unsigned flags) {
  /* The injected failure is checked before the flags. Only flags 0 are accepted, and only the
     first successful call adds a trace line. */
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuInit");
  if (flags != 0) {
    pthread_mutex_unlock(&g_lock);
    return 1; /* CUDA_ERROR_INVALID_VALUE */
  }
  if (!g_initialised) trace("cuInit");
  g_initialised = 1;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* The initialisation check comes before FAIL_IF_INJECTED, so calls made before cuInit are not
   counted toward "@k". */
EXPORT int cuDeviceGet(int* device, int ordinal) {
  pthread_mutex_lock(&g_lock);
  if (!g_initialised) {
    pthread_mutex_unlock(&g_lock);
    return 3; /* CUDA_ERROR_NOT_INITIALIZED */
  }
  FAIL_IF_INJECTED("cuDeviceGet");
  if (ordinal < 0 || ordinal >= device_count()) {
    pthread_mutex_unlock(&g_lock);
    return 101; /* CUDA_ERROR_INVALID_DEVICE */
  }
  *device = ordinal;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* The handle is the address of g_contexts[device], so an ordinal always gets the same handle and
   current_device recovers the ordinal by subtraction. Each retain adds to the device's count and
   to g_live. */
EXPORT int cuDevicePrimaryCtxRetain(void** ctx, int device) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuDevicePrimaryCtxRetain");
  if (device < 0 || device >= device_count()) {
    pthread_mutex_unlock(&g_lock);
    return 101;
  }
  *ctx = &g_contexts[device];
  g_primary_refs[device]++;
  g_live++;
  trace("cuDevicePrimaryCtxRetain %d", device);
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Takes no injected failure. A release without a matching retain is traced as unbalanced and
   refused with INVALID_CONTEXT, leaving every count unchanged. */
EXPORT int cuDevicePrimaryCtxRelease_v2(int device) {
  pthread_mutex_lock(&g_lock);
  if (device < 0 || device >= 64 || g_primary_refs[device] == 0) {
    trace("cuDevicePrimaryCtxRelease unbalanced %d", device);
    pthread_mutex_unlock(&g_lock);
    return 201; /* CUDA_ERROR_INVALID_CONTEXT */
  }
  g_primary_refs[device]--;
  g_live--;
  trace("cuDevicePrimaryCtxRelease %d", device);
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Stores the handle for the calling thread only; other threads keep their own. */
EXPORT int cuCtxSetCurrent(void* ctx) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuCtxSetCurrent");
  g_current_ctx = ctx;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Traces print -1 as ctx when the thread has no current context. */
static int current_device(void) {
  if (g_current_ctx == NULL) return -1;
  return (int)((char*)g_current_ctx - g_contexts);
}

#ifndef ZIR_FAKE_WITHOUT_STREAMS
/* The trace records the flags and the current device, so tests can check which context a stream
   was created under. */
EXPORT int cuStreamCreate(void** stream, unsigned flags) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuStreamCreate");
  struct fake_stream* s = malloc(sizeof *s);
  s->id = g_next_stream_id++;
  *stream = s;
  g_live++;
  trace("cuStreamCreate stream%d flags=%u ctx=%d", s->id, flags, current_device());
  pthread_mutex_unlock(&g_lock);
  return 0;
}
#endif

EXPORT int cuStreamDestroy_v2(void* stream) {
  pthread_mutex_lock(&g_lock);
  struct fake_stream* s = stream;
  trace("cuStreamDestroy stream%d", s->id);
  free(s);
  g_live--;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Work runs on the calling thread before each call returns, so this only offers a point for an
   injected failure. */
EXPORT int cuStreamSynchronize(void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuStreamSynchronize");
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Each allocation carries its size in front, for the live and peak byte counts. */
static long g_bytes_live, g_bytes_peak;

/* Stores the size in a 16-byte header in front of the returned address. For 100 bytes:
   malloc(116), the size at p, p+16 returned, the live bytes up by 100 and the peak raised if they
   pass it. The symbol name keeps the counts and the injected failures of cuMemAlloc and
   cuMemAllocAsync apart. */
static int alloc_bytes(const char* sym, devptr* ptr, size_t bytes) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED(sym);
  char* p = malloc(bytes + 16);
  if (p == NULL) {
    pthread_mutex_unlock(&g_lock);
    return 2; /* CUDA_ERROR_OUT_OF_MEMORY */
  }
  memcpy(p, &bytes, sizeof bytes);
  *ptr = (devptr)(uintptr_t)(p + 16);
  g_live++;
  g_bytes_live += (long)bytes;
  if (g_bytes_live > g_bytes_peak) g_bytes_peak = g_bytes_live;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Reads the size back from the header written by alloc_bytes, so it needs an address that
   alloc_bytes returned. */
static int free_bytes(devptr ptr) {
  pthread_mutex_lock(&g_lock);
  char* p = (char*)(uintptr_t)ptr - 16;
  size_t bytes;
  memcpy(&bytes, p, sizeof bytes);
  g_bytes_live -= (long)bytes;
  free(p);
  g_live--;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Peak device bytes held since the last call, above what was held at that call; restarts the peak. */
EXPORT long zir_fake_peak_bytes_since_last(void) {
  static long base;
  pthread_mutex_lock(&g_lock);
  long above = g_bytes_peak - base;
  base = g_bytes_live;
  g_bytes_peak = g_bytes_live;
  pthread_mutex_unlock(&g_lock);
  return above;
}

EXPORT int cuMemAlloc_v2(devptr* ptr, size_t bytes) { return alloc_bytes("cuMemAlloc", ptr, bytes); }
EXPORT int cuMemFree_v2(devptr ptr) { return free_bytes(ptr); }
/* The stream is ignored: allocation and release happen at once, as in the synchronous forms. */
EXPORT int cuMemAllocAsync(devptr* ptr, size_t bytes, void* stream) { return alloc_bytes("cuMemAllocAsync", ptr, bytes); }
EXPORT int cuMemFreeAsync(devptr ptr, void* stream) { return free_bytes(ptr); }

/* Fills `count` 32-bit words; the write runs outside the lock, as it touches only caller memory. */
EXPORT int cuMemsetD32Async(devptr ptr, unsigned value, size_t count, void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuMemsetD32Async");
  pthread_mutex_unlock(&g_lock);
  uint32_t* p = (uint32_t*)(uintptr_t)ptr;
  for (size_t i = 0; i < count; ++i) p[i] = value;
  return 0;
}

/* A copy is counted only after the injection check passes, so a failed copy does not count as an
   upload. */
EXPORT int cuMemcpyHtoDAsync_v2(devptr dst, const void* src, size_t bytes, void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuMemcpyHtoDAsync");
  g_uploads++;
  pthread_mutex_unlock(&g_lock);
  memcpy((void*)(uintptr_t)dst, src, bytes);
  return 0;
}

EXPORT int cuMemcpyDtoHAsync_v2(void* dst, devptr src, size_t bytes, void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuMemcpyDtoHAsync");
  g_downloads++;
  pthread_mutex_unlock(&g_lock);
  memcpy(dst, (const void*)(uintptr_t)src, bytes);
  return 0;
}

/* ---- modules and launches ---- */
struct fake_module {
  int id;
};
static int g_next_module_id = 1;

/* Only checks that the image is non-empty text; its contents are not read further. Each load gets
   a new id for the trace. */
EXPORT int cuModuleLoadData(void** module, const void* image) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuModuleLoadData");
  if (image == NULL || *(const char*)image == '\0') {
    pthread_mutex_unlock(&g_lock);
    return 218; /* CUDA_ERROR_INVALID_PTX */
  }
  struct fake_module* m = malloc(sizeof *m);
  m->id = g_next_module_id++;
  *module = m;
  g_live++;
  trace("cuModuleLoadData module%d ctx=%d", m->id, current_device());
  pthread_mutex_unlock(&g_lock);
  return 0;
}

EXPORT int cuModuleUnload(void* module) {
  pthread_mutex_lock(&g_lock);
  struct fake_module* m = module;
  trace("cuModuleUnload module%d", m->id);
  free(m);
  g_live--;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* The module is ignored: the function handle is the host twin's own address, which cuLaunchKernel
   passes straight to zir_fake_run_kernel. */
EXPORT int cuModuleGetFunction(void** function, void* module, const char* name) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuModuleGetFunction");
  const void* twin = zir_fake_find_kernel(name);
  pthread_mutex_unlock(&g_lock);
  if (twin == NULL) return 500; /* CUDA_ERROR_NOT_FOUND */
  *function = (void*)twin;
  return 0;
}

/* The launch is counted after the injection check but before validation, so a refused launch still
   counts. */
EXPORT int cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                          unsigned bz, unsigned shared, void* stream, void** params, void** extra) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cuLaunchKernel");
  g_launches++;
  pthread_mutex_unlock(&g_lock);
  /* Only 1-D grids with a parameter array pass; gx=4 and bx=256 run the twin for 1024 thread
     indices. The shared-memory size and the stream are ignored. */
  if (function == NULL || gx == 0 || bx == 0 || gy != 1 || gz != 1 || by != 1 || bz != 1 || bx > 1024 ||
      params == NULL || extra != NULL)
    return 1; /* CUDA_ERROR_INVALID_VALUE: the backend launches only 1-D grids with parameters */
  if (!count_only()) zir_fake_run_kernel(function, (size_t)gx * bx, params);
  return 0;
}

struct code_text {
  int code;
  const char* name;
  const char* text;
};
static const struct code_text g_codes[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
};

/* A linear search; an unknown code gives NULL, and the two lookups below then set NULL and return
   1. */
static const struct code_text* find_code(int code) {
  for (size_t i = 0; i < sizeof g_codes / sizeof g_codes[0]; ++i)
    if (g_codes[i].code == code) return &g_codes[i];
  return NULL;
}

EXPORT int cuGetErrorName(int error, const char** name) {
  const struct code_text* c = find_code(error);
  *name = c ? c->name : NULL;
  return c ? 0 : 1;
}

EXPORT int cuGetErrorString(int error, const char** text) {
  const struct code_text* c = find_code(error);
  *text = c ? c->text : NULL;
  return c ? 0 : 1;
}

/* ---- cuBLAS ---- */
struct fake_blas {
  /* Recorded by cublasSetStream; the products do not read it. */
  struct fake_stream* stream;
};

/* calloc leaves the stream NULL until cublasSetStream sets one. */
EXPORT int cublasCreate_v2(void** handle) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cublasCreate");
  struct fake_blas* h = calloc(1, sizeof *h);
  *handle = h;
  g_live++;
  trace("cublasCreate ctx=%d", current_device());
  pthread_mutex_unlock(&g_lock);
  return 0;
}

EXPORT int cublasDestroy_v2(void* handle) {
  pthread_mutex_lock(&g_lock);
  free(handle);
  g_live--;
  trace("cublasDestroy");
  pthread_mutex_unlock(&g_lock);
  return 0;
}

EXPORT int cublasSetStream_v2(void* handle, void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cublasSetStream");
  ((struct fake_blas*)handle)->stream = stream;
  /* A null stream is traced as stream0. */
  trace("cublasSetStream stream%d", stream ? ((struct fake_stream*)stream)->id : 0);
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Column-major C = alpha * op(A) x op(B) + beta * C, op = transposition when asked (all this
 * system asks for). */
static void gemm(int ta, int tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                 float beta, float* c, int ldc) {
  /* Column-major: element (i,j) of C is c[i + j*ldc]. Transposed A is stored k by m, so row i of
     op(A) is contiguous at a + i*lda. */
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      float acc = 0.0f;
      /* Transposed A with untransposed B makes both operands contiguous along p, so the dot
         product can be vectorised. */
      if (ta && !tb) { /* both operands contiguous along p: the common case, vectorised */
        const float* ar = a + (long)i * lda;
        const float* bc = b + (long)j * ldb;
#pragma omp simd reduction(+ : acc)
        for (int p = 0; p < k; ++p) acc += ar[p] * bc[p];
      } else {
        for (int p = 0; p < k; ++p) {
          float av = ta ? a[p + (long)i * lda] : a[i + (long)p * lda];
          float bv = tb ? b[j + (long)p * ldb] : b[p + (long)j * ldb];
          acc += av * bv;
        }
      }
      /* With beta 0, the old C is not read, so whatever it held (even NaN) cannot reach the
         result: alpha 2 with acc 3 gives 6. */
      c[i + (long)j * ldc] = alpha * acc + (beta == 0.0f ? 0.0f : beta * c[i + (long)j * ldc]);
    }
}

/* Takes only operations 0 and 1 (no transpose, transpose). The leading dimensions must cover the
   stored rows and be at least 1: transa=1, m=5, k=3 stores A as 3 by 5, so lda must be at least 3. */
static int check_gemm(int transa, int transb, int m, int n, int k, int lda, int ldb, int ldc) {
  if ((transa != 0 && transa != 1) || (transb != 0 && transb != 1)) return 15; /* CUBLAS_STATUS_NOT_SUPPORTED */
  int rows_a = transa ? k : m, rows_b = transb ? n : k;
  if (m < 0 || n < 0 || k < 0 || lda < (rows_a > 1 ? rows_a : 1) || ldb < (rows_b > 1 ? rows_b : 1) ||
      ldc < (m > 1 ? m : 1))
    return 7; /* CUBLAS_STATUS_INVALID_VALUE */
  return 0;
}

EXPORT int cublasSgemm_v2(void* handle, int transa, int transb, int m, int n, int k, const float* alpha,
                          const float* a, int lda, const float* b, int ldb, const float* beta, float* c, int ldc) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cublasSgemm");
  /* Only untransposed products are traced, with their m, n, k shape and the current device. */
  if (transa == 0 && transb == 0) trace("cublasSgemm %dx%dx%d ctx=%d", m, n, k, current_device());
  g_products++;
  pthread_mutex_unlock(&g_lock);
  /* Validation runs after counting, so a refused product still counts; alpha and beta are read
     from host memory. */
  int st = check_gemm(transa, transb, m, n, k, lda, ldb, ldc);
  if (st) return st;
  if (!count_only()) gemm(transa, transb, m, n, k, *alpha, a, lda, b, ldb, *beta, c, ldc);
  return 0;
}

EXPORT int cublasSgemmStridedBatched(void* handle, int transa, int transb, int m, int n, int k, const float* alpha,
                                     const float* a, int lda, long long stride_a, const float* b, int ldb,
                                     long long stride_b, const float* beta, float* c, int ldc, long long stride_c,
                                     int batch) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("cublasSgemmStridedBatched");
  g_products++;
  pthread_mutex_unlock(&g_lock);
  int st = check_gemm(transa, transb, m, n, k, lda, ldb, ldc);
  /* A negative batch is refused as INVALID_VALUE; a batch of 0 computes nothing. */
  if (st || batch < 0) return st ? st : 7;
  if (count_only()) return 0;
  /* The strides are in elements: matrix i starts i*stride floats after the first. */
  for (int i = 0; i < batch; ++i)
    gemm(transa, transb, m, n, k, *alpha, a + i * stride_a, lda, b + i * stride_b, ldb, *beta, c + i * stride_c, ldc);
  return 0;
}

/* ---- cuRAND ---- */
EXPORT int curandCreateGenerator(void** generator, int rng_type) {
  /* A one-byte allocation that serves only as a distinct handle for the trace and g_live. */
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("curandCreateGenerator");
  *generator = malloc(1);
  g_live++;
  trace("curandCreateGenerator type=%d", rng_type);
  pthread_mutex_unlock(&g_lock);
  return 0;
}

EXPORT int curandDestroyGenerator(void* generator) {
  pthread_mutex_lock(&g_lock);
  free(generator);
  g_live--;
  trace("curandDestroyGenerator");
  pthread_mutex_unlock(&g_lock);
  return 0;
}

EXPORT int curandSetStream(void* generator, void* stream) {
  pthread_mutex_lock(&g_lock);
  FAIL_IF_INJECTED("curandSetStream");
  /* The stream is only traced; the generator does not store it. */
  trace("curandSetStream stream%d", stream ? ((struct fake_stream*)stream)->id : 0);
  pthread_mutex_unlock(&g_lock);
  return 0;
}
