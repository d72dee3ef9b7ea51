#include "tilefeed/stripSource.h"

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
