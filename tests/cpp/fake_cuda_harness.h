// Test harness shared by the tests that drive the GPU code paths without a GPU: each case runs
// in a forked child with its own environment (the CUDA libraries are loaded once per process and
// the warmed-up slot is process-wide), against a missing driver or the fake library of
// tests/fakes (host memory, kernels run by their host twins), never a real driver.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/cuda/kernel_table.h"

namespace zir {
namespace {

constexpr const char* kMissingDriver = "/nonexistent/zir-test/libcuda.so.1";

struct EnvVar {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
};
using Env = std::vector<EnvVar>;

struct ChildRun {
  std::vector<std::string> err_lines;  // what the child wrote to stderr, line by line
  std::string out;                     // what the body returned
  int exit_code = -1;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs body in a child whose CUDA-related variables are cleared, the driver pointed at a
// missing file, then `env` applied. The body's returned text comes back in `out`.
inline ChildRun run_child(const Env& env, const std::function<std::string()>& body) {
  int err_pipe[2], out_pipe[2];
  if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) ADD_FAILURE() << "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(out_pipe[0]);
    for (const char* v : {"CUDA_VISIBLE_DEVICES", "ZIR_CUBLAS_LIB", "ZIR_CURAND_LIB", "ZIR_FAKE_CUDA_FAIL",
                          "ZIR_FAKE_CUDA_DEVICES", "ZIR_CUDA_PTX"})
      unsetenv(v);
    setenv("ZIR_CUDA_DRIVER_LIB", kMissingDriver, 1);
    // A build without nvcc has no kernel image; the fake driver takes any image.
    if (cuda::embedded_ptx().empty()) setenv("ZIR_CUDA_PTX", ZIR_SOURCE_DIR "/tests/fakes/stand_in.ptx", 1);
    for (const auto& e : env) {
      if (e.value) {
        setenv(e.name, e.value->c_str(), 1);
      } else {
        unsetenv(e.name);
      }
    }
    std::string out = body();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(out_pipe[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  std::string err, out;
  pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&err, &out};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun run;
  run.err_lines = split_lines(err);
  run.out = out;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

const Env kFake = {{"ZIR_CUDA_DRIVER_LIB", ZIR_FAKE_CUDA_LIB},
                   {"ZIR_CUBLAS_LIB", ZIR_FAKE_CUDA_LIB},
                   {"ZIR_CURAND_LIB", ZIR_FAKE_CUDA_LIB}};

inline Env fake_with(Env extra) {
  Env env = kFake;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The fake library's own record of what was created and released, and how much is still held.
inline std::string fake_trace() {
  void* h = dlopen(ZIR_FAKE_CUDA_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<fake not loaded>";
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(h, "zir_fake_trace"));
  return fn ? fn() : "<no trace>";
}

inline long fake_live() {
  void* h = dlopen(ZIR_FAKE_CUDA_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto fn = reinterpret_cast<long (*)()>(dlsym(h, "zir_fake_live"));
  return fn ? fn() : -1;
}

// Kernel launches, cuBLAS products and host-device copies the fake has seen so far.
inline std::string fake_counts() {
  void* h = dlopen(ZIR_FAKE_CUDA_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<fake not loaded>";
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(h, "zir_fake_counts"));
  return fn ? fn() : "<no counts>";
}

// Peak device bytes the fake held since the previous call, above what it held at that call.
inline long fake_peak_bytes() {
  void* h = dlopen(ZIR_FAKE_CUDA_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto fn = reinterpret_cast<long (*)()>(dlsym(h, "zir_fake_peak_bytes_since_last"));
  return fn ? fn() : -1;
}

}  // namespace
}  // namespace zir
