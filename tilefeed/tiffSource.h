// The TIFF band source: reads a strip-organised TIFF through libtiff strip by
// strip, converts each strip to 8-bit R, G, B, A with libtiff's RGBA reader
// and inserts whole strips, at least 256 rows at a time, into a BandSink.
#ifndef MAPTREE_TILEFEED_TIFFSOURCE_H
#define MAPTREE_TILEFEED_TIFFSOURCE_H

#include <cstdint>
#include <string>

#include "map/worldRect.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/stripSource.h"

namespace maptree {

// The band height for strips of rowsPerStrip rows: the smallest multiple of
// rowsPerStrip that is at least 256 (256 when it divides 256, rowsPerStrip
// itself from 256 up, 258 for 3, 300 for 100). REQUIRES: rowsPerStrip > 0.
int64_t tiffBandRows(int64_t rowsPerStrip);

// Opens path with libtiff and inserts its image into sink: bands of whole
// strips (tiffBandRows rows, the last one possibly shorter) with the world
// rectangle that their rows cover within rect (see bandRect), source depth
// 32, bytes R, G, B, A. A rows-per-strip value above the image height
// (4294967295 among them, "one strip for the whole image") counts as the
// height. Prints on standard output
//   "size=%i samples/pixel=%i bits/sample=%i rowsperstrip=%i\n"
// (scanline size, samples per pixel, bits per sample, rows per strip after
// that clamping), then "read row %i\r" for the first row of every strip,
// and "\n" after the last band.
//
// An image wider than stripeColumns (kStripeColumns in the programs; a
// parameter so that tests can cut small images; REQUIRES: stripeColumns >
// 0) is inserted in column
// stripes (columnStripes.h), one pass each from the top row down: every
// pass converts every strip again and keeps the stripe's columns, its bands
// are stripeRect of the rows' rectangle and as wide as the stripe, and the
// sink's finishImage ends each pass but the last. Each pass prints its
// "read row" lines from row 0, every pass after the first on a line of its
// own (after "\n"), so "\n" still ends the last one.
//
// Returns kImported when the image was imported. Returns kFailed after
// a report naming the file (libtiff's own handlers add their messages) when
// libtiff cannot open the file, the image is tiled ("Source image not in
// strips" through TIFFError), has no pixels, a size beyond 2^31 - 1 or a
// layout libtiff's RGBA reader refuses, more pixels than its length can hold
// (declaredSizeCredible, unless limit is kNone), a buffer is refused
// (stripSource.h), the sink cannot be opened, or a strip cannot be read or
// converted, or libtiff warns while decoding it (a short or damaged strip
// that its codec would fill with grey). The
// sink is opened only after the header has been accepted and the buffers
// obtained. A band with an unreadable strip is never inserted; bands
// inserted before stay; a band the sink could not store makes the result
// kFailed after the run.
ImportResult importTIFF(const std::string& path, const WorldRect& rect, BandSink& sink,
                        SizeLimit limit = SizeLimit::kFileBound, int64_t stripeColumns = kStripeColumns);

}  // namespace maptree

#endif
