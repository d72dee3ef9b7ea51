#include "tilefeed/georeferencing.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace maptree {

namespace {

struct Closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, Closer>;

// The GeoTIFF tags that place a raster: ModelPixelScale, ModelTiepoint,
// ModelTransformation. The key directory alone (a coordinate system without
// a position) places nothing.
bool placementTag(uint64_t tag) { return tag == 33550 || tag == 33922 || tag == 34264; }

// Reads size bytes at offset; false when the file is shorter.
bool readAt(FILE* file, uint64_t offset, uint8_t* bytes, size_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return false;
  }
  return std::fread(bytes, 1, size, file) == size;
}

uint64_t number(const uint8_t* bytes, size_t size, bool little) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= uint64_t{bytes[little ? i : size - 1 - i]} << (8 * i);
  }
  return value;
}

// Whether the first image file directory of a TIFF (classic or BigTIFF)
// holds a placement tag. Any inconsistency reads as "no": the readers
// report a damaged file themselves.
bool geoTiffTags(const std::string& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  uint8_t head[16];
  if (!file || !readAt(file.get(), 0, head, sizeof head)) {
    return false;
  }
  if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
    return false;
  }
  const bool little = head[0] == 'I';
  const uint64_t version = number(head + 2, 2, little);
  const bool big = version == 43;
  if (version != 42 && !(big && number(head + 4, 2, little) == 8)) {
    return false;
  }
  // Classic: a 4-byte directory offset, 2-byte entry count, 12-byte
  // entries; BigTIFF: 8, 8 and 20.
  const uint64_t directory = big ? number(head + 8, 8, little) : number(head + 4, 4, little);
  const size_t countSize = big ? 8 : 2;
  const size_t entrySize = big ? 20 : 12;
  uint8_t countBytes[8];
  if (!readAt(file.get(), directory, countBytes, countSize)) {
    return false;
  }
  // A real directory has a few dozen entries; the tags are sorted, and the
  // placement tags come late, so all of a bounded directory is read.
  const uint64_t count = number(countBytes, countSize, little);
  if (count == 0 || count > 4096) {
    return false;
  }
  std::vector<uint8_t> entries(static_cast<size_t>(count) * entrySize);
  if (!readAt(file.get(), directory + countSize, entries.data(), entries.size())) {
    return false;
  }
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    if (placementTag(number(entries.data() + i * entrySize, 2, little))) {
      return true;
    }
  }
  return false;
}

bool regularFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Whether the .aux.xml beside the image holds a GeoTransform: such a file
// may also hold statistics only. Its first 64 KiB are enough.
bool auxGeoTransform(const std::string& aux) {
  if (!regularFile(aux)) {
    return false;
  }
  const File file(std::fopen(aux.c_str(), "rb"));
  if (!file) {
    return false;
  }
  std::string text(65536, '\0');
  text.resize(std::fread(&text[0], 1, text.size(), file.get()));
  return text.find("<GeoTransform>") != std::string::npos;
}

}  // namespace

std::string georeferencingOf(const std::string& path) {
  if (geoTiffTags(path)) {
    return "GeoTIFF tags";
  }
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size()) {
    const std::string stem = path.substr(0, dot + 1);
    const std::string ext = path.substr(dot + 1);
    const std::string shortName = std::string(1, ext.front()) + ext.back() + "w";
    for (const std::string& side : {shortName, ext + "w", std::string("wld")}) {
      for (const std::string& name : {stem + side, stem + upper(side)}) {
        if (regularFile(name)) {
          return "world file " + name;
        }
      }
    }
  }
  if (auxGeoTransform(path + ".aux.xml")) {
    return path + ".aux.xml";
  }
  return "";
}

void noteRectangleOverGeoreferencing(const FeedCommand& command) {
  if (!command.hasRect || command.images.size() != 1) {
    return;
  }
  const std::string& image = command.images[0];
  const std::string by = georeferencingOf(image);
  if (by.empty()) {
    return;
  }
  std::fprintf(stderr,
               "tilefeed: note: %s is georeferenced (%s), but is placed at the rectangle given, x=%g y=%g w=%g "
               "h=%g; tilefeed -g %s places it by its georeferencing\n",
               image.c_str(), by.c_str(), command.rect.x, command.rect.y, command.rect.w, command.rect.h,
               image.c_str());
}

}  // namespace maptree
