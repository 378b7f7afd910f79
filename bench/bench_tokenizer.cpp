// Tokenizer throughput on one thread: encodes every text of a JSON-lines file with a
// tokenizer.json description, pass after pass, and prints one JSON line per case with the best
// pass time. Driven by bench/bench_tokenizer.py, which sets the reference library's figures
// beside these.
//
// usage: bench_tokenizer TOKENIZER_JSON TEXTS_JSONL [MIN_SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace {

struct Case {
  const char* name;
  bool special;
  std::optional<size_t> truncation;
  bool with_tokens;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON TEXTS_JSONL [MIN_SECONDS]\n", argv[0]);
    return 2;
  }
  const double min_seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  auto loaded = zir::tok::Tokenizer::from_file(argv[1]);
  if (!loaded.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], loaded.error().message.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  std::ifstream in(argv[2], std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_string()) texts.push_back(j.get<std::string>());
  }
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  const Case cases[] = {
      {"model_ids", true, 512, false},        // what the encoder asks for
      {"model_ids_tokens", true, 512, true},  // the same with token strings, as the reference gives
      {"index_ids_tokens", false, std::nullopt, true},  // the index's whole-text encoding
  };
  for (const Case& c : cases) {
    zir::tok::Tokenizer tok = *loaded;
    tok.set_truncation(c.truncation);
    double best = 1e300, total = 0;
    size_t ids = 0;
    int passes = 0;
    while (passes < 3 || total < min_seconds) {
      size_t count = 0;
      auto start = std::chrono::steady_clock::now();
      for (const auto& t : texts) {
        auto enc = tok.encode(t, c.special, c.with_tokens);
        if (!enc.ok()) {
          std::fprintf(stderr, "encoding failed: %s\n", enc.error().message.c_str());
          return 1;
        }
        count += enc->ids.size();
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::min(best, s);
      total += s;
      ids = count;
      ++passes;
    }
    std::printf("{\"case\": \"%s\", \"texts\": %zu, \"bytes\": %zu, \"ids\": %zu, \"seconds\": %.6f, \"passes\": %d}\n", c.name,
                texts.size(), bytes, ids, best, passes);
  }
  return 0;
}
