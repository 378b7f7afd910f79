// Test tool: encodes every text of a JSON-lines file with a tokenizer.json description and
// writes one JSON line per text ({"ids": [...], "tokens": [...]} or {"error": "..."}), so that
// Python tests can compare our tokenizer with the reference library.
//
// With --time-passes P it instead encodes all texts P times, ids only, and writes one JSON line:
// {"pass_ns": [...], "ids": N, "hash": H}, the thread CPU time of every pass and the count and a
// hash of the ids of one pass (bench/bench_tokenizer_before_after.py compares builds with it).
//
// usage: tokenize_cli TOKENIZER_JSON TEXTS_JSONL [--no-special] [--truncation N | --no-truncation]
//                     [--time-passes P]
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace {

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Encodes every text `passes` times (ids only) and prints the pass times and the ids' hash.
int time_passes(const zir::tok::Tokenizer& tok, const std::vector<std::string>& texts, bool special, int passes) {
  nlohmann::json times = nlohmann::json::array();
  uint64_t hash = 1469598103934665603ull, count = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const int64_t start = thread_cpu_ns();
    for (const std::string& text : texts) {
      auto enc = tok.encode(text, special, false);
      if (!enc.ok()) {
        std::fprintf(stderr, "encoding failed: %s\n", enc.error().message.c_str());
        return 1;
      }
      if (pass > 0) continue;
      count += enc->ids.size();
      for (uint32_t id : enc->ids) hash = (hash ^ id) * 1099511628211ull;
      hash = (hash ^ 0xFFFFFFFFu) * 1099511628211ull;  // text boundary
    }
    times.push_back(thread_cpu_ns() - start);
  }
  std::printf("%s\n", nlohmann::json{{"pass_ns", times}, {"ids", count}, {"hash", hash}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON TEXTS_JSONL [--no-special] [--truncation N | --no-truncation]\n", argv[0]);
    return 2;
  }
  auto tok = zir::tok::Tokenizer::from_file(argv[1]);
  if (!tok.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], tok.error().message.c_str());
    return 1;
  }
  bool special = true;
  int passes = 0;
  for (int k = 3; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--no-special") {
      special = false;
    } else if (a == "--no-truncation") {
      tok->set_truncation(std::nullopt);
    } else if (a == "--truncation" && k + 1 < argc) {
      tok->set_truncation(std::strtoull(argv[++k], nullptr, 10));
    } else if (a == "--time-passes" && k + 1 < argc) {
      passes = std::atoi(argv[++k]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::string line;
  if (passes > 0) {
    std::vector<std::string> texts;
    while (std::getline(in, line)) {
      auto text = nlohmann::json::parse(line, nullptr, false);
      if (text.is_string()) texts.push_back(text.get<std::string>());
    }
    return time_passes(*tok, texts, special, passes);
  }
  std::string out;
  while (std::getline(in, line)) {
    auto text = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json row;
    if (!text.is_string()) {
      row["error"] = "input line is not a JSON string";
    } else {
      auto enc = tok->encode(text.get<std::string>(), special, true);
      if (enc.ok()) {
        row["ids"] = enc->ids;
        row["tokens"] = enc->tokens;
      } else {
        row["error"] = enc.error().message;
      }
    }
    out += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
