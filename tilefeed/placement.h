// Where an image goes in the unit square the map covers (x = (longitude +
// 180) / 360, y = (90 - latitude) / 180): the refusal of one that lies
// wholly outside it, and the pieces of one that crosses the antimeridian
// (x = 0 and x = 1 are the same line, 180 degrees).
#ifndef MAPTREE_TILEFEED_PLACEMENT_H
#define MAPTREE_TILEFEED_PLACEMENT_H

#include <string>
#include <vector>

#include "map/worldRect.h"

namespace maptree {

// Why an image placed at r is refused: "the rectangle X Y W H lies outside
// the unit square the map covers" (%g numbers) when r is a usable rectangle
// (finite, w > 0, h > 0) that shares no area with the unit square; empty
// otherwise (an unusable rectangle is left to the map, which refuses it).
// The rectangle form of tilefeed and placement by georeferencing give the
// same words.
std::string outsideSquareDetail(const WorldRect& r);

// The places of an image at where, as x shifts of a whole turn (0, -1 or
// +1): {0} for an image inside 0 <= x <= 1, or a turn or more wide and
// covering the whole square where it lies; {0, -1} for one running past
// x = 1 (east of 180 degrees), its part beyond the line then placed again a
// turn west; {0, +1} for one starting before x = 0. A turn or more wide, the
// second place comes only where the first leaves part of the square
// uncovered (a global grid over longitudes 0..360), and the two overlap
// where the image spans more than a turn. At each place the image keeps its
// size and resolution; only the part inside the square reaches tiles.
// Latitudes do not wrap: rows past a pole lie outside the square and reach
// nothing.
std::vector<double> antimeridianShifts(const WorldRect& where);

}  // namespace maptree

#endif
