#include "tilefeed/placement.h"

#include <cmath>
#include <cstdio>

#include "map/mapServer.h"

namespace maptree {

std::string outsideSquareDetail(const WorldRect& r) {
  const bool usable = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h) &&
                      r.w > 0 && r.h > 0;
  if (!usable || MapServer::overlaps(r, WorldRect{0.0, 0.0, 1.0, 1.0})) {
    return "";
  }
  char where[160];
  std::snprintf(where, sizeof where, "the rectangle %g %g %g %g lies outside the unit square the map covers", r.x,
                r.y, r.w, r.h);
  return where;
}

}  // namespace maptree
