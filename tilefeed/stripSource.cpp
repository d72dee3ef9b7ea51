#include "tilefeed/stripSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/report.h"

namespace maptree {

WorldRect bandRect(const WorldRect& image, int64_t firstRow, int64_t rows, int64_t height) {
  const double total = static_cast<double>(height);
  // Row count divided by the image height first, then scaled by the world
  // height: y + (r / H) × h, never y + r × h / H.
  return WorldRect{image.x, image.y + (static_cast<double>(firstRow) / total) * image.h, image.w,
                   (static_cast<double>(rows) / total) * image.h};
}

bool bufferBytesWithinLimit(uint64_t count, uint64_t elementBytes, uint64_t* bytes) {
  if (elementBytes == 0 || count > kMaxSourceBufferBytes || elementBytes > kMaxSourceBufferBytes) {
    return false;
  }
  // Both factors are at most 2^31, so the product fits in 64 bits.
  const uint64_t product = count * elementBytes;
  if (product > kMaxSourceBufferBytes) {
    return false;
  }
  *bytes = product;
  return true;
}

// The bound on declared pixels per file byte. What codecs can pack, measured
// on 8192 x 8192 tiled GeoTIFFs of one constant value (the far end of a
// nodata-heavy scene) and on real-looking scenes:
//   Deflate, 1 band  711 pixels per byte (Deflate itself stops at 1032 bytes
//                    out per byte in: 1032 for one byte a pixel, 344 for RGB)
//   ZSTD, 1 band     2504, RGB 2172 (run-length blocks: no content at all)
//   LZW, 1 band      152;  JPEG, 1 band 194, RGB 76; a flat JPEG file 170;
//   a flat RGB PNG   342
//   a terrain scene  1 to 8 (JPEG, Deflate, PNG), warped with nodata corners
//                    below 3
// and what the hostile files declare: a sparse or shared-tile TIFF spends 8
// bytes of tile index per 256 x 256 tile, 8192 pixels per byte (16 bytes in
// BigTIFF, 4096); a virtual raster of 1 KB, 10^9. 2048 lies above every real
// codec but run-length coding of nothing, below every index of tiles that
// hold nothing; a scene passes once 0.4 % of its tiles hold JPEG imagery.
// Small images pass whatever their length (the floor, one 4096 x 4096
// image), so a tiny flat file is never refused.
bool declaredSizeCredible(uint64_t width, uint64_t height, uint64_t fileBytes, SizeLimit limit) {
  if (limit == SizeLimit::kNone) {
    return true;
  }
  // Both quotients round down; comparing width against the pixels allowed
  // divided by height avoids the product, which may overflow.
  const uint64_t allowed = fileBytes > UINT64_MAX / kMaxPixelsPerFileByte
                               ? UINT64_MAX
                               : std::max(kPixelFloor, fileBytes * kMaxPixelsPerFileByte);
  return width == 0 || height == 0 || width <= allowed / height;
}

void reportIncredibleSize(const std::string& message, const std::string& file, uint64_t width, uint64_t height,
                          uint64_t fileBytes) {
  reportError(message, file,
              "it declares " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
                  std::to_string(fileBytes) + " bytes of files can hold (at most " +
                  std::to_string(kMaxPixelsPerFileByte) + " pixels per byte); --no-size-limit reads it anyway");
}

std::string fileKindName(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a special file";
  }
}

bool isRegularImage(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    reportSystemError("Cannot open image", path);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    reportError("Cannot open image", path, "it is " + fileKindName(status.st_mode) + ", not a regular file");
    return false;
  }
  return true;
}

int64_t fileLength(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

void reportBufferRefused(const std::string& what, const std::string& file, uint64_t count, uint64_t elementBytes,
                         bool outOfMemory) {
  const std::string size = std::to_string(count) + " x " + std::to_string(elementBytes) + " bytes";
  if (outOfMemory) {
    reportError("Cannot allocate " + what, file, size + ": out of memory");
  } else {
    reportError("Cannot allocate " + what, file,
                size + " exceeds the limit of " + std::to_string(kMaxSourceBufferBytes) + " bytes");
  }
}

}  // namespace maptree
