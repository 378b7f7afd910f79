// The GPU warm-up behind the module function `cuda_warmup`: opens CUDA device 0, runs five
// zero-matrix products through cuBLAS and, only when all succeed, stores the device in the
// process-wide slot. Plain C++; the Python side only maps the outcome to None or RuntimeError.
#pragma once

#include <string>

namespace zir {

struct CudaWarmupOutcome {
  enum class Kind {
    // The device could not be opened (libraries missing, no device, context, stream or handle):
    // the skip line has been printed; the slot is untouched. Python returns None.
    Skipped,
    // A zero tensor or a warm-up product failed: nothing printed, the device released, the slot
    // untouched. Python raises RuntimeError with `error` as its message, unchanged.
    Failed,
    // All products succeeded: the slot now holds the new device and the success line has been
    // printed. Python returns None.
    Succeeded,
  };
  Kind kind = Kind::Skipped;
  std::string error;  // the failure text for Skipped and Failed; empty for Succeeded
};

// Runs the whole warm-up. Never throws for CUDA failures; holds the slot's mutex only while the
// stored device is replaced.
CudaWarmupOutcome run_cuda_warmup();

}  // namespace zir
