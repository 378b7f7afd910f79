// Hyperdimensional re-ranking of a base ranking: each hit gets a similarity (query projection
// against the hit's OBX entity, or a query vector bound from item memory against the hit's
// attribute vector), both lists are min-max normalised, and the two are blended with weights
// proportional to each list's score concentration.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/search_hit.h"
#include "obx_dropin/hdc_state.h"

namespace zir {

// 1 - H / ln(n) of the scores taken as a distribution (32-bit): 0 for an empty list or a zero
// sum, 1 for a single non-zero score; in [0, 1] when no score is negative.
float score_concentration(std::span<const SearchHit> hits);
float score_concentration(std::span<const float> scores);

// The blended ranking of `base` (steps after the base search), stably sorted, at most top_k.
// Reads the state only (item memory gains nothing); a query vector that starts from a random
// vector advances the calling thread's generator.
std::vector<SearchHit> hdc_rerank(const HdcState& hdc, std::string_view query_text,
                                  std::span<const float> query_embedding, const std::vector<SearchHit>& base,
                                  uint64_t top_k);

}  // namespace zir
