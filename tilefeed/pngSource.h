// The PNG band source: recognises a PNG by its first bytes and streams it
// through libpng, 256 rows at a time, into a BandSink; the image data is
// inflated by ISA-L on its way to libpng (pngInflate.h), ahead on a thread
// of its own when the sink may use more than one.
#ifndef MAPTREE_TILEFEED_PNGSOURCE_H
#define MAPTREE_TILEFEED_PNGSOURCE_H

#include <cstdio>
#include <memory>
#include <string>

#include "map/worldRect.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/stripSource.h"

namespace maptree {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using SourceFile = std::unique_ptr<FILE, FileCloser>;

enum class SourceKind { Png, NotPng, Unreadable };

// Opens path for reading ("rb") and reads its first four bytes. Png when
// fewer than four bytes could be read or they are 137 80 78 71 (the start of
// the PNG signature); NotPng otherwise; in both cases *file is the open file,
// positioned behind the bytes read. Unreadable when the file cannot be
// opened: reported as "Cannot open image: <path>: <reason>", *file empty.
SourceKind sniffPNG(const std::string& path, SourceFile* file);

// Reads the PNG from file, which sniffPNG opened (path names it in messages),
// and inserts it into sink band by band: bands of 256 rows, the last one
// shorter, each with the world rectangle that its rows cover within rect
// (see bandRect), with source depth 24 (RGB) or 32 (RGBA). Prints its
// progress lines on standard output:
//   "loading image as png\n", "init IO\n", "reading PNG info\n",
//   "and header\n",
//   "Image parameters: width=%i height=%i depth=%i color_type=%i\n",
//   "Using %i bpp\n",
//   "Initializing mapserver, creating data directory if necessary." (no end),
//   per band "insert block at x=%f y=%f w=%f h=%f w=%i h=%i sourcedepth=%i\n"
//   or, for a last band of fewer than 256 rows,
//   "insert last block at x=%f y=%f w=%f h=%f w=%i h=%i sourcedepth=%i\n",
//   "finished, closing\n", "finished import\n".
// Sources whose decoded rows are not 8-bit RGB or RGBA are converted: 16-bit
// samples become 8-bit, RGB with a transparency chunk becomes RGBA (source
// depth 32), and an interlaced image is read whole and then inserted band by
// band.
//
// An image wider than stripeColumns (kStripeColumns in the programs; a
// parameter so that tests can cut small images; REQUIRES: stripeColumns >
// 0) is inserted in column stripes (columnStripes.h), one pass each from
// the top row down, and the sink's finishImage ends each pass but the last.
// Every pass decodes the file again from its first row (silently: the lines
// above up to "Using %i bpp" come once, libpng's warnings too) and keeps
// the stripe's columns of each row; its band lines give the stripe's
// rectangle (stripeRect of the rows') and width. A file that cannot be read
// again, or whose header changed, fails like a damaged one.
// An interlaced image is still decoded whole once, and its memory is the
// whole image: libpng's passes each add pixels to every row, so no row is
// complete before the last pass, and the buffer limit refuses one of more
// than 2 GiB of decoded rows ("Cannot allocate PNG image buffer"); its
// stripes are cut from that buffer.
//
// Returns kImported when the image was imported. kColourTypeRefused for
// grey, grey-alpha and palette images, after printing "Only RGB and RGBA
// PNGs are supported!" (no line end); the sink is not opened. kFailed, after
// a report naming the file, when libpng finds the file damaged or truncated,
// its header declares more pixels than its length can hold
// (declaredSizeCredible, unless limit is kNone; after the parameters line),
// a buffer is refused (stripSource.h), or the sink cannot be opened; also,
// after all the progress lines, when the sink could not store a band. A
// failing band is never inserted; bands inserted before stay.
ImportResult importPNG(SourceFile file, const std::string& path, const WorldRect& rect, BandSink& sink,
                       SizeLimit limit = SizeLimit::kFileBound, int64_t stripeColumns = kStripeColumns);

}  // namespace maptree

#endif
