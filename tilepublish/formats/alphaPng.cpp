#include "tilepublish/formats/alphaPng.h"

#include <png.h>

#include <cstring>

namespace maptree {

bool encodeRgbaPng(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>& out) {
  // libpng's simplified API keeps its error handling (and its setjmp) inside
  // the library: a failure comes back as a zero result.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  out.clear();
  // First the length, then the stream into a buffer of that length.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr) == 0 || size == 0) {
    png_image_free(&image);
    return false;
  }
  out.resize(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba, 0, nullptr) == 0) {
    png_image_free(&image);
    out.clear();
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace maptree
