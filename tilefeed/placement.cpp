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

std::vector<double> antimeridianShifts(const WorldRect& where) {
  if (!(where.w < 1.0)) {
    return {0.0};  // the whole turn (or an unusable width): nothing wraps
  }
  if (where.x + where.w > 1.0 && where.x < 1.0) {
    return {0.0, -1.0};
  }
  if (where.x < 0.0 && where.x + where.w > 0.0) {
    return {0.0, 1.0};
  }
  return {0.0};
}

}  // namespace maptree
