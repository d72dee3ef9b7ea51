// In-memory PNG encoding and decoding of tile pixels over libpng. The codec
// knows nothing about tiles: it is given byte areas and sizes, never reads or
// writes outside them, and hands its progress lines to the caller's Logger.
//
// Tile-side pixels are width x height pixels, rows from the top, each row from
// the left, without gaps. Two depths (bits per pixel) are written:
//   depth 16: PNG greyscale, 16 bits per sample; a pixel is one 2-byte sample
//             whose first byte is the most significant (the byte order of the
//             PNG stream itself, so the bytes pass through unchanged);
//   depth 24: PNG RGB, 8 bits per sample; a pixel is the bytes R, G, B.
// Writing a tile and reading it back reproduces its bytes exactly.
//
// Failures are not reported through base/report: libpng's default handlers
// print their own "libpng error: ..." / "libpng warning: ..." lines on
// standard error, and the caller, which knows which tile it was, reports what
// it needs to from the returned result.
//
// Concurrent calls handing lines to one Logger interleave them; otherwise
// every call is independent of every other.
#ifndef MAPTREE_CODECS_PNGUTILS_H
#define MAPTREE_CODECS_PNGUTILS_H

#include <cstdint>
#include <vector>

#include "base/logger.h"

namespace maptree {

// Decodes the PNG stream of sourcesize bytes at source into destination, an
// area of destinationsize bytes. The PNG's own width, height and colour type
// govern the result, not the caller's expectations: the decoded rows are
// packed without gaps, each png_get_rowbytes long (width x channels x bit
// depth / 8, rounded up for depths below 8; no transformation is applied, so
// a palette image gives its index bytes and 16-bit samples keep their
// most-significant-first order).
//
// Hands log "start readPNG sourcesize=%i destinationsize=%i\n" on every
// call; on success then "PNG depth=%i\n" (the bit depth per sample) and
// "end readPNG\n". A failed call hands over only the first line.
//
// Returns true when an image was decoded and copied whole. Returns false,
// with the destination not written at all, when destinationsize <= 8, when
// the source does not begin with the first four bytes of the PNG signature
// (a source shorter than four bytes never does), when libpng reports an
// error (damaged or truncated stream), or when the decoded image (height x
// row length) would not fit destinationsize. The image is decoded into a
// scratch area first and copied only when the whole stream was read.
//
// A read request running past the end of the source is answered with zero
// bytes; once that would take the read position more than 8 bytes past the
// end, the stream is treated as truncated (a libpng error). libpng never
// reads outside the source.
//
// REQUIRES: source holds sourcesize readable bytes; destination holds
// destinationsize writable bytes. Neither is retained after the call.
bool readPNG(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize,
             Logger& log);

// Encodes width x height pixels of the given depth (16 or 24, see above) from
// pixels and APPENDS the PNG stream to out; bytes already in out are kept
// (a caller may put a header there first and save a copy). The stream is
// always stored whole, however long: a tiny tile's stream may well be longer
// than its raw pixels. size receives the stream's length. Compression level,
// filters and IDAT chunking are libpng's defaults; interlacing is off and no
// chunk besides IHDR, IDAT and IEND is written.
//
// Hands log "start writePNG\n" on every call and "end writePNG size=%i\n"
// (the length also stored in size) when the stream was written.
//
// Returns false, with out restored to its size on entry and size = 0, when
// depth is neither 16 nor 24, pixels is null, width or height is not
// positive, libpng reports an error, or memory for the stream runs out.
//
// REQUIRES: pixels holds width x height x depth/8 readable bytes and does not
// lie inside out (out may be reallocated while the stream is appended).
bool writePNG(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
              int32_t& size, Logger& log);

}  // namespace maptree

#endif
