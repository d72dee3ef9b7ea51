// The pixel arithmetic of Web Mercator (EPSG:3857, GoogleMapsCompatible)
// tiles from our tiles, on plain pixel areas (no I/O, no state).
//
// A mercator tile of zoom m spans the same longitudes as our level-m tiles
// of its column, in 256 pixels as ours: longitude is linear in both, so
// columns match pixel for pixel and only the latitude is resampled, one
// column at a time (the 1-D resampling a projection linear in x allows).
#ifndef MAPTREE_TILEPUBLISH_FORMATS_MERCATORCOLUMN_H
#define MAPTREE_TILEPUBLISH_FORMATS_MERCATORCOLUMN_H

#include <cstdint>
#include <vector>

namespace maptree {

// Latitude in degrees of the mercator coordinate v (0 at the top of the
// map, 1 at the bottom): atan(sinh(pi (1 - 2v))).
double mercatorLatitude(double v);

// The rows of our level-m tiles (0 from the north) that the mercator tile
// (zoom m, row y from the north) reaches, first and last, with the one row
// of pixels above and below that its interpolation may read.
void mercatorSourceRows(int32_t zoom, int64_t y, int64_t* first, int64_t* last);

// Resamples one 256 x 256 RGBA mercator tile (zoom, row y) from our level-
// zoom tiles of one column: sources[i] is the 256 x 256 RGB tile of row
// firstRow + i, or null where the store has none. Each output pixel's
// latitude (at the pixel's centre) falls on a position between two of our
// pixel rows; its colour is the linear interpolation of those two rows,
// rounded to the nearest (half up), or the one present where the other is
// in an absent tile or off the map. A pixel whose own row lies in an absent
// tile is transparent (0, 0, 0, 0). Returns the count of present pixels.
// REQUIRES: out holds 256 x 256 x 4 bytes.
int64_t resampleMercatorTile(int32_t zoom, int64_t y, int64_t firstRow, const std::vector<const uint8_t*>& sources,
                             uint8_t* out);

}  // namespace maptree

#endif
