// The GPU half of the fake driver: the host build of every kernel of device_kernels.h, run for
// each thread index of a launch one after another (the kernels share no memory between threads,
// so this is what the GPU computes). Looked up by PTX entry name like cuModuleGetFunction does.
#include <cstddef>
#include <cstring>

#include "tensor/cuda/device_kernels.h"

namespace {

namespace k = zir::cuda::kernels;

template <class Args>
void run_threads(void (*body)(size_t, const Args&), size_t threads, void** params) {
  Args args;
  std::memcpy(&args, params[0], sizeof args);  // the launch passes the struct by address
  for (size_t i = 0; i < threads; ++i) body(i, args);
}

struct HostTwin {
  const char* entry;
  void (*run)(size_t threads, void** params);
};

#define ZIR_HOST_TWIN(name, Args) \
  {"zir_" #name, [](size_t threads, void** params) { run_threads<k::Args>(&k::name, threads, params); }},
const HostTwin kTwins[] = {ZIR_CUDA_KERNELS(ZIR_HOST_TWIN)};
#undef ZIR_HOST_TWIN

}  // namespace

extern "C" const void* zir_fake_find_kernel(const char* entry) {
  for (const HostTwin& t : kTwins)
    if (std::strcmp(t.entry, entry) == 0) return &t;
  return nullptr;
}

extern "C" const char* zir_fake_kernel_name(const void* twin) { return static_cast<const HostTwin*>(twin)->entry; }

extern "C" void zir_fake_run_kernel(const void* twin, size_t threads, void** params) {
  static_cast<const HostTwin*>(twin)->run(threads, params);
}
