// tilefeed image x y w h: inserts one PNG (RGB or RGBA) or strip TIFF into
// the tile store in "data/", at the world rectangle x, y, w, h of the unit
// square that the root tile covers. tilefeed --help and tilefeed --version
// print the help text or the version and end with status 0.
//
// Exit status: 0 imported; 2 wrong command line (usage printed, nothing
// created); 4 PNG colour type refused (nothing created); 1 any other
// failure: an image that cannot be opened or decoded, a store that cannot
// be opened, or any failure reported during the run; 3 a broken internal
// check.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr char kUsage[] = "USAGE: tilefeed image.tif x y w h\n";

constexpr char kHelp[] =
    "Inserts an image (PNG with RGB or RGBA samples, or a TIFF organised in\n"
    "strips) into the tile store in data/ below the current directory. x y w h\n"
    "is the rectangle the image covers in the unit square of the root tile.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

enum class Request { Import, Help, Version, BadOption };

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Options are looked for only when the first argument begins with "--" and
// has more after it. Everything else is the image and its four numbers,
// exactly as without options: the numbers may be negative ("-0.5") and an
// image name may begin with "-", so getopt never sees them. An unknown
// option is reported by getopt_long on standard error.
Request parseOptions(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0 || argv[1][2] == '\0') {
    return Request::Import;
  }
  // "+": stop at the first operand instead of looking further for options.
  switch (getopt_long(argc, argv, "+", kOptions, nullptr)) {
    case 'h':
      return Request::Help;
    case 'V':
      return Request::Version;
    default:
      return Request::BadOption;
  }
}

// --threads N (or --threads=N) in front of the other arguments: the threads
// the ingest may use, 1 for everything on one thread; the default, 0, is
// every core. The option is taken out of argv, so the command line that
// remains means what it means without it. False for a count that is not a
// whole number from 0 to 4096.
bool takeThreadsOption(int& argc, char** argv, int* threads) {
  if (argc < 2 || std::strncmp(argv[1], "--threads", 9) != 0 || (argv[1][9] != '\0' && argv[1][9] != '=')) {
    return true;
  }
  const bool joined = argv[1][9] == '=';
  if (!joined && argc < 3) {
    return false;
  }
  const char* text = joined ? argv[1] + 10 : argv[2];
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 4096) {
    return false;
  }
  *threads = static_cast<int>(value);
  const int taken = joined ? 1 : 2;
  for (int i = 1; i + taken <= argc; ++i) {
    argv[i] = argv[i + taken];
  }
  argc -= taken;
  return true;
}

maptree::ImportResult run(const std::string& image, const maptree::WorldRect& rect, int threads) {
  maptree::MapSink sink("data/", threads);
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
  int threads = 0;
  if (!takeThreadsOption(argc, argv, &threads)) {
    std::printf("%s", kUsage);
    return kStatusUsage;
  }
  switch (parseOptions(argc, argv)) {
    case Request::Help:
      std::printf("%s%s", kUsage, kHelp);
      return kStatusOk;
    case Request::Version:
      std::printf("tilefeed %s\n", MAPTREE_VERSION);
      return kStatusOk;
    case Request::BadOption:
      std::printf("%s", kUsage);
      return kStatusUsage;
    case Request::Import:
      break;
  }
  if (argc != 6) {
    std::printf("%s", kUsage);
    return kStatusUsage;
  }
  // atof: leading blanks skipped, text that is not a number gives 0.
  const maptree::WorldRect rect{std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])};
  const int status = exitStatus(run(argv[1], rect, threads));
  std::fflush(stdout);
  return status;
}
