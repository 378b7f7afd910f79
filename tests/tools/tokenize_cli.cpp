// Test tool: encodes every text of a JSON-lines file with a tokenizer.json description and
// writes one JSON line per text ({"ids": [...], "tokens": [...]} or {"error": "..."}), so that
// Python tests can compare our tokenizer with the reference library.
//
// usage: tokenize_cli TOKENIZER_JSON TEXTS_JSONL [--no-special] [--truncation N | --no-truncation]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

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
  for (int k = 3; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--no-special") {
      special = false;
    } else if (a == "--no-truncation") {
      tok->set_truncation(std::nullopt);
    } else if (a == "--truncation" && k + 1 < argc) {
      tok->set_truncation(std::strtoull(argv[++k], nullptr, 10));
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
