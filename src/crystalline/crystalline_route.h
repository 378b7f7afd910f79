// CrystallineRoute: the search paths of the crystalline index in their one-byte numbering
// (this numbering differs from the hybrid engine's for the same names; never mix the two).
#pragma once

#include <cstdint>
#include <string_view>

#include "text/unicode.h"

namespace zir {

enum class CrystallineRoute : uint8_t {
  PureLexical = 0,
  PureSemantic = 1,
  FullHybrid = 2,
  None = 3,  // stored in force_route: no route is forced
};

// The route a caller names: white space trimmed at both ends, then "PureLexical",
// "PureSemantic" or "FullHybrid" compared exactly (case-sensitive); anything else is None.
inline CrystallineRoute crystalline_route_from_name(std::string_view route) {
  const std::string_view name = text::trim_white_space(route);
  if (name == "PureLexical") return CrystallineRoute::PureLexical;
  if (name == "PureSemantic") return CrystallineRoute::PureSemantic;
  if (name == "FullHybrid") return CrystallineRoute::FullHybrid;
  return CrystallineRoute::None;
}

}  // namespace zir
