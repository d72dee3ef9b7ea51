// tilefeed image x y w h: inserts one PNG (RGB or RGBA) or strip TIFF into
// the tile store in "data/", at the world rectangle x, y, w, h of the unit
// square that the root tile covers.
//
// Exit status: 0 imported; 2 wrong command line (usage printed, nothing
// created); 4 PNG colour type refused (nothing created); 1 any other
// failure: an image that cannot be opened or decoded, a store that cannot
// be opened, or any failure reported during the run; 3 a broken internal
// check.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "map/worldRect.h"
#include "tilefeed/mapSink.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/stripSource.h"
#include "tilefeed/tiffSource.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusColourTypeRefused = 4;

maptree::ImportResult run(const std::string& image, const maptree::WorldRect& rect) {
  maptree::MapSink sink;
  maptree::SourceFile file;
  maptree::ImportResult result = maptree::ImportResult::kFailed;
  switch (maptree::sniffPNG(image, &file)) {
    case maptree::SourceKind::Png:
      result = maptree::importPNG(std::move(file), image, rect, sink);
      break;
    case maptree::SourceKind::NotPng:
      // libtiff opens the file again by its name.
      file.reset();
      result = maptree::importTIFF(image, rect, sink);
      break;
    case maptree::SourceKind::Unreadable:
      break;
  }
  // Close the store now, so that what the open left unfinished counts.
  if (!sink.close() && result == maptree::ImportResult::kImported) {
    result = maptree::ImportResult::kFailed;
  }
  return result;
}

int exitStatus(maptree::ImportResult result) {
  switch (result) {
    case maptree::ImportResult::kImported:
      return kStatusOk;
    case maptree::ImportResult::kColourTypeRefused:
      return kStatusColourTypeRefused;
    case maptree::ImportResult::kFailed:
      break;
  }
  return kStatusFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::printf("USAGE: tilefeed image.tif x y w h\n");
    return kStatusUsage;
  }
  // atof: leading blanks skipped, text that is not a number gives 0.
  const maptree::WorldRect rect{std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])};
  const int status = exitStatus(run(argv[1], rect));
  std::fflush(stdout);
  return status;
}
