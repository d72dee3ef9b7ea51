// Whether an image carries a georeferencing of its own, for the note that a
// rectangle given on the command line places it instead.
#ifndef MAPTREE_TILEFEED_GEOREFERENCING_H
#define MAPTREE_TILEFEED_GEOREFERENCING_H

#include <string>

#include "tilefeed/options.h"

namespace maptree {

// What places the image at path on the earth, as a few words ("GeoTIFF
// tags", "world file scene.tfw", "scene.png.aux.xml"), or empty when none
// is found. Looks only at what needs no GDAL: the first directory of a TIFF
// or BigTIFF for the GeoTIFF placement tags (ModelPixelScale, ModelTiepoint,
// ModelTransformation), a world file beside the image (GDAL's names: the
// first and last letter of the extension and "w", the extension and "w",
// ".wld", each also in capitals) and a GeoTransform in the .aux.xml beside
// it. REQUIRES: path is a regular file (the image checks have run), since a
// FIFO would block the read.
std::string georeferencingOf(const std::string& path);

// For a command that places its one image at a rectangle: when the image is
// georeferenced, a line on standard error saying that the rectangle places
// it and how to place it by its georeferencing. The run goes on as given.
void noteRectangleOverGeoreferencing(const FeedCommand& command);

}  // namespace maptree

#endif
