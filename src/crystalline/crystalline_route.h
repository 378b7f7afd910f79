// CrystallineRoute: the search paths of the crystalline index in their one-byte numbering
// (this numbering differs from the hybrid engine's for the same names; never mix the two).
#pragma once

#include <cstdint>

namespace zir {

enum class CrystallineRoute : uint8_t {
  PureLexical = 0,
  PureSemantic = 1,
  FullHybrid = 2,
  None = 3,  // stored in force_route: no route is forced
};

}  // namespace zir
