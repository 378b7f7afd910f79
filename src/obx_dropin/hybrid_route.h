// HybridRoute: the search paths of the hybrid engine in their one-byte numbering. The
// crystalline index numbers the same three names differently (CrystallineRoute); the two are
// converted only through the functions below, never by casting.
#pragma once

#include <cstdint>
#include <string_view>

#include "crystalline/crystalline_route.h"

namespace zir {

enum class HybridRoute : uint8_t {
  PureSemantic = 0,
  FullHybrid = 1,
  PureLexical = 2,
  None = 3,  // stored in force_route: no route is forced; in last_route: no search yet
};

inline HybridRoute hybrid_route_of(CrystallineRoute r) {
  switch (r) {
    case CrystallineRoute::PureLexical: return HybridRoute::PureLexical;
    case CrystallineRoute::PureSemantic: return HybridRoute::PureSemantic;
    case CrystallineRoute::FullHybrid: return HybridRoute::FullHybrid;
    case CrystallineRoute::None: break;
  }
  return HybridRoute::None;
}

inline CrystallineRoute crystalline_route_of(HybridRoute r) {
  switch (r) {
    case HybridRoute::PureLexical: return CrystallineRoute::PureLexical;
    case HybridRoute::PureSemantic: return CrystallineRoute::PureSemantic;
    case HybridRoute::FullHybrid: return CrystallineRoute::FullHybrid;
    case HybridRoute::None: break;
  }
  return CrystallineRoute::None;
}

// The route a caller names, by the same rule as the crystalline index's (trimmed, exact names).
inline HybridRoute hybrid_route_from_name(std::string_view name) {
  return hybrid_route_of(crystalline_route_from_name(name));
}

}  // namespace zir
