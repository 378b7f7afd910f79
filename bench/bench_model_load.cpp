// Model-load benchmark: DeltaNetModel::load of the test model against the time to read the same
// weights file whole into memory (the least any loader must do), warm page cache, median of
// several runs. Prints one CSV line per case with the machine and the workload.
//
//   bench_model_load [MODEL_DIR]   (default: writes the test model with tools/make_test_model.py)
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.h"
#include "model/delta_net_model.h"

namespace {

constexpr int kRuns = 15;

double now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// The peer: one fopen/fread of the whole file into a fresh, uninitialised buffer.
size_t read_whole_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(size)]);
  size_t got = std::fread(buf.get(), 1, static_cast<size_t>(size), f);
  std::fclose(f);
  volatile char sink = got ? buf[got - 1] : 0;  // keep the read observable
  (void)sink;
  return got;
}

// The repository root: from the build's definition when there is one, else from this file's path.
std::string source_dir() {
#ifdef ZIR_SOURCE_DIR
  return ZIR_SOURCE_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path().parent_path().string();
#endif
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto p = line.find(':');
      return p == std::string::npos ? line : line.substr(p + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_dir;
  bool generated = false;
  if (argc > 1) {
    model_dir = argv[1];
  } else {
    char tmpl[] = "/tmp/zir_bench_model_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    model_dir = tmpl;
    generated = true;
    std::string cmd = "python3 " + source_dir() + "/tools/make_test_model.py " + model_dir + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not write the test model with: %s\n", cmd.c_str());
      return 1;
    }
  }
  // The device lines and any GPU start-up are not what is measured here: force the CPU.
  setenv("CUDA_VISIBLE_DEVICES", "", 1);
  const std::string weights = model_dir + "/model.safetensors";
  struct stat st {};
  if (stat(weights.c_str(), &st) != 0) {
    std::fprintf(stderr, "no weights at %s\n", weights.c_str());
    return 1;
  }

  // Warm the page cache and the thread pool.
  read_whole_file(weights);
  if (auto m = zir::DeltaNetModel::load(model_dir); !m.ok()) {
    std::fprintf(stderr, "load failed: %s\n", m.error().message.c_str());
    return 1;
  }

  std::vector<double> load_ms, read_ms;
  for (int i = 0; i < kRuns; ++i) {
    double t0 = now_ms();
    read_whole_file(weights);
    double t1 = now_ms();
    auto m = zir::DeltaNetModel::load(model_dir);
    double t2 = now_ms();
    if (!m.ok()) return 1;
    read_ms.push_back(t1 - t0);
    load_ms.push_back(t2 - t1);
  }
  utsname u{};
  uname(&u);
  const double ours = median(load_ms), peer = median(read_ms);
  std::printf("case,workload,machine,threads,ours_load_ms,peer_read_file_ms,ratio,target\n");
  std::printf("model_load,test model %.1f MB (245 tensors; median of %d; warm cache),%s %s / %s,%zu,%.2f,%.2f,%.2f,<=2.0\n",
              static_cast<double>(st.st_size) / 1e6, kRuns, u.sysname, u.machine, cpu_model().c_str(),
              zir::pool_size(), ours, peer, ours / peer);
  if (generated) std::filesystem::remove_all(model_dir);
  return 0;
}
