// Where an image goes in the unit square the map covers (x = (longitude +
// 180) / 360, y = (90 - latitude) / 180): the refusal of one that lies
// wholly outside it.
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

}  // namespace maptree

#endif
