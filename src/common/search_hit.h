// SearchHit: one (document id, score) pair of a search result.
#pragma once

#include <string>

namespace zir {

struct SearchHit {
  std::string doc_id;
  float score = 0.0f;
};

}  // namespace zir
