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
  if (!(where.w > 0.0) || !std::isfinite(where.x) || !std::isfinite(where.w)) {
    return {0.0};  // an unusable rectangle: the map refuses it
  }
  const double end = where.x + where.w;
  // An image narrower than the world wraps whenever it crosses the line. A
  // whole turn or more (a global grid in longitudes 0..360) wraps only to
  // fill the part of the square its place leaves uncovered: one placed from
  // x = 0 covers the square and wraps nothing.
  const bool narrow = where.w < 1.0;
  if (where.x < 1.0 && end > 1.0 && (narrow || where.x > 0.0)) {
    return {0.0, -1.0};
  }
  if (where.x < 0.0 && end > 0.0 && (narrow || end < 1.0)) {
    return {0.0, 1.0};
  }
  return {0.0};
}

}  // namespace maptree
