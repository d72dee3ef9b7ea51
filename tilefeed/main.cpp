// tilefeed image x y w h: inserts one PNG (RGB or RGBA) or strip TIFF into
// the tile store in "data/", at the world rectangle x, y, w, h of the unit
// square that the root tile covers. tilefeed --help and tilefeed --version
// print the help text or the version and end with status 0.
//
// tilefeed [options] image... : any raster GDAL reads, each placed by its
// georeferencing (reprojected to WGS 84 longitude/latitude) or, for a single
// image followed by four numbers, at that rectangle; --height fills a
// height-field store instead. See options.h and the help text.
//
// Exit status: 0 imported; 2 wrong command line (usage printed, nothing
// created); 4 PNG colour type refused (nothing created); 1 any other
// failure: an image that cannot be opened or decoded, a store that cannot
// be opened or is a directory of other files, or any failure reported
// during the run; 3 a broken internal check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/durableDirectory.h"
#include "base/env.h"
#include "base/heapTuning.h"
#include "base/report.h"
#include "format/storeFiles.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "partition/partitionedStore.h"
#include "partition/topRebuild.h"
#include "map/worldRect.h"
#include "store/storeDirectory.h"
#include "tilefeed/gdalReader.h"
#include "tilefeed/gdalSource.h"
#include "tilefeed/georeferencing.h"
#include "tilefeed/mapSink.h"
#include "tilefeed/options.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/placement.h"
#include "tilefeed/progressSink.h"
#include "tilefeed/requestServer.h"
#include "tilefeed/stripSource.h"
#include "tilefeed/tiffLayout.h"
#include "tilefeed/tiffSource.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusColourTypeRefused = 4;

constexpr char kUsage[] = "USAGE: tilefeed image.tif x y w h\n";

// The described form: the PNG reader for files with the PNG signature, the
// strip-TIFF reader for every other, exactly as without options.
maptree::ImportResult runDescribed(const std::string& image, const maptree::WorldRect& rect,
                                   const std::string& store, maptree::Logger& console) {
  // Every core: the store and the output are the same at any thread count.
  maptree::BlockDir::Options options;
  options.log = &console;
  maptree::MapSink sink(maptree::textureMapKind(), maptree::posixEnv(), store, options, 0);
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

// True when the PNG reader takes the file as it is: its header's colour
// type (byte 25) is RGB (2) or RGB_ALPHA (6). The others go to GDAL.
bool pngReaderTakes(const std::string& path) {
  std::unique_ptr<FILE, maptree::FileCloser> file(std::fopen(path.c_str(), "rb"));
  unsigned char header[26];
  if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header) {
    return true;  // let the PNG reader report what is wrong
  }
  return header[25] == 2 || header[25] == 6;
}

// One image of an options run with a rectangle: today's readers for what
// they take (same console lines), GDAL for the rest.
maptree::ImportResult importAtRect(const std::string& image, const maptree::WorldRect& rect,
                                   const maptree::GdalSettings& gdal, maptree::GdalReader& reader,
                                   maptree::BandSink& sink) {
  maptree::SourceFile file;
  switch (maptree::sniffPNG(image, &file)) {
    case maptree::SourceKind::Png:
      if (pngReaderTakes(image)) {
        return maptree::importPNG(std::move(file), image, rect, sink, gdal.sizeLimit);
      }
      break;
    case maptree::SourceKind::NotPng:
      file.reset();
      if (maptree::stripReaderTakes(image)) {
        return maptree::importTIFF(image, rect, sink, gdal.sizeLimit);
      }
      break;
    case maptree::SourceKind::Unreadable:
      return maptree::ImportResult::kFailed;
  }
  file.reset();
  return reader.importImage(image, &rect, gdal, maptree::GdalTarget::kColour, sink, nullptr);
}

// True when an options run reads image through GDAL; false when one of the
// program's own readers takes it (see importAtRect) or it is no regular
// file (which isRegularImage then reports).
bool readByGdal(const maptree::FeedCommand& command, const std::string& image) {
  if (command.height || !command.hasRect || command.gdal.windowed || !command.partition.empty()) {
    return true;
  }
  struct stat status;
  if (::stat(image.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::unique_ptr<FILE, maptree::FileCloser> file(std::fopen(image.c_str(), "rb"));
  unsigned char signature[4];
  if (!file || std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature) {
    return false;
  }
  file.reset();
  const bool png = signature[0] == 137 && signature[1] == 'P' && signature[2] == 'N' && signature[3] == 'G';
  return png ? !pngReaderTakes(image) : !maptree::stripReaderTakes(image);
}

// Every image of the run is checked before any store is opened (and its
// lock taken): opening a FIFO waits for a writer forever, and with the
// exclusive lock held every other import would wait behind it. The
// program's readers take only regular files; for GDAL the files it would
// open (a virtual raster's sources, side files) are checked too, and the
// raster's declared size against them. False after a report.
bool imagesUsable(const maptree::FeedCommand& command, maptree::GdalReader& reader) {
  for (const std::string& image : command.images) {
    const bool usable = command.withOptions && readByGdal(command, image) ? reader.checkImage(image, command.gdal)
                                                                          : maptree::isRegularImage(image);
    if (!usable) {
      return false;
    }
  }
  return true;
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

// rootRect: the world rectangle of the store's root, the unit square but
// for a partition.
// console: where the described lines go (nothing for -q).
int runWithOptions(const maptree::FeedCommand& command, const std::string& store, maptree::GdalReader& reader,
                   maptree::Logger& console,
                   const maptree::WorldRect& rootRect = maptree::WorldRect{0.0, 0.0, 1.0, 1.0}) {
  maptree::BlockDir::Options options{true, command.durable};
  options.log = &console;
  maptree::MapSink target(command.height ? maptree::heightfieldMapKind() : maptree::textureMapKind(),
                         maptree::posixEnv(), store, options, command.threads, rootRect);
  maptree::ImportResult result = maptree::ImportResult::kImported;
  {
    const bool drawProgress = command.progress || ::isatty(STDERR_FILENO) != 0;
    maptree::ProgressLine line(drawProgress ? stderr : nullptr);
    bool targetOpen = false;
    const int count = static_cast<int>(command.images.size());
    for (int i = 0; i < count && result == maptree::ImportResult::kImported; ++i) {
      const std::string& image = command.images[static_cast<size_t>(i)];
      maptree::WorldRect placed = command.hasRect ? command.rect : maptree::WorldRect{0, 0, 1, 1};
      maptree::ProgressSink sink(target, targetOpen, line, placed, i, count);
      if (command.height) {
        result = reader.importImage(image, command.hasRect ? &command.rect : nullptr, command.gdal,
                                    maptree::GdalTarget::kHeight, sink, &placed);
      } else if (command.hasRect && !command.gdal.windowed) {
        result = importAtRect(image, command.rect, command.gdal, reader, sink);
      } else if (command.hasRect) {
        // Only the GDAL reader reads a window.
        result =
            reader.importImage(image, &command.rect, command.gdal, maptree::GdalTarget::kColour, sink, nullptr);
      } else {
        result = reader.importImage(image, nullptr, command.gdal, maptree::GdalTarget::kColour, sink, &placed);
      }
      // Each image is an insertion of its own: the tiles it left open are
      // written before the next image reaches them, whatever part of it a
      // window let through.
      if (targetOpen && !sink.finishImage() && result == maptree::ImportResult::kImported) {
        result = maptree::ImportResult::kFailed;
      }
      // -q keeps the rectangle each image was placed at; otherwise the
      // band source has said it.
      if (command.quiet && !command.hasRect && result == maptree::ImportResult::kImported) {
        std::printf("placed %s at x=%.9f y=%.9f w=%.9f h=%.9f\n", image.c_str(), placed.x,
                    placed.y, placed.w, placed.h);
      }
    }
    line.finish();
  }
  if (!target.close() && result == maptree::ImportResult::kImported) {
    result = maptree::ImportResult::kFailed;
  }
  return exitStatus(result);
}

// --partition K/X/Y: the partition's store is built anew beside its place
// from the windows of the images over it, then exchanged with the old one,
// so a retried run starts from nothing and gives the same bytes. No image
// over it: the partition is removed.
int runPartition(const maptree::FeedCommand& command, maptree::GdalReader& reader, maptree::Logger& console) {
  maptree::Env& env = maptree::posixEnv();
  maptree::PartitionId id;
  maptree::parsePartitionId(command.partition, &id);  // checked by the parser
  const maptree::PartitionedMap map =
      command.height ? maptree::PartitionedMap::kHeights : maptree::PartitionedMap::kTexture;
  if (!maptree::ensurePartitionedStore(env, command.store, id.level, map)) {
    return kStatusFailed;
  }
  const std::string target = maptree::partitionStorePath(command.store, id);
  const std::string parts = command.store + "/parts";
  for (const std::string& dir : {parts, parts + "/" + std::to_string(id.x)}) {
    if (!maptree::createDurableDirectory(env, dir, maptree::ExistingDirectory::kAccept, command.durable)) {
      return kStatusFailed;
    }
  }
  // Held through the build and the swap: another build of the partition
  // (a retried task whose first run lives on, a second driver) waits
  // rather than removing this one's build directory or swapping in turn.
  const std::unique_ptr<maptree::FileLock> lock = maptree::lockBuild(env, target, maptree::LockMode::kExclusive);
  if (!lock) {
    return kStatusFailed;
  }
  // A build for an older run than the partition's last is dropped before
  // any work (and again before its swap, below): its images are that run's.
  switch (maptree::claimBuildFence(env, target, command.fence, command.durable)) {
    case maptree::FenceClaim::kCurrent:
      break;
    case maptree::FenceClaim::kSuperseded:
    case maptree::FenceClaim::kFailed:
      return kStatusFailed;
  }
  const std::string build = maptree::freshBuildPath(env, target);
  maptree::FeedCommand windowed = command;
  windowed.gdal.windowed = true;
  windowed.gdal.window = maptree::partitionRect(id);
  // The sink creates the build directory; the store's sync at its close
  // makes its files and its directory durable before the swap.
  const int status = runWithOptions(windowed, build + "/", reader, console, windowed.gdal.window);
  const bool filled = env.pathType(maptree::indexFilePath(build)) != maptree::PathType::kMissing;
  if (status != kStatusOk) {
    maptree::removeTree(env, build);
    return status;
  }
  // The lock may have lapsed while this build ran (a host cut off from
  // an NFS server): a later run's claim since then wins, and what was
  // built here goes.
  if (maptree::checkBuildFence(env, target, command.fence) != maptree::FenceClaim::kCurrent) {
    maptree::removeTree(env, build);
    return kStatusFailed;
  }
  if (!filled) {
    maptree::logf(console, "partition %s: no image reaches it\n", command.partition.c_str());
    maptree::removeTree(env, build);
    return maptree::retireDirectory(env, target, build, command.durable) ? kStatusOk : kStatusFailed;
  }
  return maptree::replaceDirectory(env, build, target, command.durable) ? kStatusOk : kStatusFailed;
}

// --top: the top store of the partitioned store, rebuilt from its partitions.
int runTop(const maptree::FeedCommand& command, maptree::Logger& console) {
  int level = 0;
  bool damaged = false;
  maptree::PartitionedMap map = maptree::PartitionedMap::kTexture;
  if (!maptree::readManifest(maptree::posixEnv(), command.store, &level, &damaged, &map)) {
    if (!damaged) {
      maptree::reportSystemError("Cannot open partitioned store", maptree::manifestPath(command.store));
    }
    return kStatusFailed;
  }
  // --height must say what the store holds: a colour top averaged as
  // heights (or the reverse) would be garbage.
  if ((map == maptree::PartitionedMap::kHeights) != command.height) {
    maptree::reportError("Cannot rebuild the top", maptree::manifestPath(command.store),
                         command.height ? "the store holds colour, not heights" : "the store holds heights: add --height");
    return kStatusFailed;
  }
  const maptree::MapKind kind = command.height ? maptree::heightfieldMapKind() : maptree::textureMapKind();
  const std::unique_ptr<maptree::PixelCombiner> combiner = kind.makeCombiner();
  return maptree::rebuildTopStore(maptree::posixEnv(), command.store, level, kind, *combiner, command.durable,
                                  console)
             ? kStatusOk
             : kStatusFailed;
}

int runArguments(int argc, char** argv, maptree::GdalReader& reader, bool served);

// --serve: GDAL loaded here once, then every request a process forked
// from this one (requestServer.h).
int serve(maptree::GdalReader& reader) {
  if (!reader.load()) {
    return kStatusFailed;
  }
  // fork copies this thread alone: a thread GDAL had started could hold
  // a lock the children would then wait for forever.
  // (Without /proc there is nothing to look at.)
  std::vector<std::string> threads;
  if (maptree::posixEnv().listDirectory("/proc/self/task", &threads) && threads.size() > 1) {
    maptree::reportError("tilefeed --serve", "/proc/self/task", "GDAL started threads: cannot fork safely");
    return kStatusFailed;
  }
  return maptree::serveRequests(STDIN_FILENO, STDOUT_FILENO, [&reader](int argc, char** argv) {
    return runArguments(argc, argv, reader, true);
  });
}

// One tilefeed run of the command line argv; `served` for one that
// tilefeed --serve forked (which takes no --serve in turn).
int runArguments(int argc, char** argv, maptree::GdalReader& reader, bool served) {
  const maptree::FeedCommand command = maptree::parseFeedCommand(argc, argv);
  switch (command.kind) {
    case maptree::FeedCommand::Kind::kHelp:
      std::printf("%s%s", kUsage, maptree::kFeedHelp);
      return kStatusOk;
    case maptree::FeedCommand::Kind::kVersion:
      std::printf("tilefeed %s\n", MAPTREE_VERSION);
      return kStatusOk;
    case maptree::FeedCommand::Kind::kUsage:
      if (!command.problem.empty()) {
        std::fprintf(stderr, "tilefeed: %s\n", command.problem.c_str());
      }
      std::printf("%s", kUsage);
      if (!command.hint.empty()) {
        std::fprintf(stderr, "%s\n", command.hint.c_str());
      }
      return kStatusUsage;
    case maptree::FeedCommand::Kind::kServe:
      if (served) {
        std::fprintf(stderr, "tilefeed: --serve in a request of tilefeed --serve\n");
        std::printf("%s", kUsage);
        return kStatusUsage;
      }
      return serve(reader);
    case maptree::FeedCommand::Kind::kImport:
      break;
  }
  // The described lines reach standard output through this, or nowhere
  // for -q.
  maptree::StdoutLogger out;
  maptree::DiscardLogger dropped;
  maptree::Logger& console = command.quiet ? static_cast<maptree::Logger&>(dropped) : out;
  if (command.top) {
    return runTop(command, console);
  }
  if (!command.partition.empty()) {
    return imagesUsable(command, reader) ? runPartition(command, reader, console) : kStatusFailed;
  }
  const std::string store = !command.store.empty() ? command.store : command.height ? "heightdata/" : "data/";
  // Blocks written among someone else's files would overwrite those named
  // like block numbers: a directory with files but no index is refused.
  const maptree::StoreDirectory state = maptree::inspectStoreDirectory(store);
  if (state == maptree::StoreDirectory::kForeign) {
    maptree::reportStatus(maptree::storeDirectoryRefusal(store, state));
    return kStatusFailed;
  }
  // An image placed wholly outside the square the map covers would store
  // nothing and still succeed: refused before anything is created. An
  // empty or non-finite rectangle is left to the map, which refuses it.
  const std::string outside = maptree::outsideSquareDetail(command.rect);
  if ((command.hasRect || !command.withOptions) && !outside.empty()) {
    maptree::reportError("Cannot place image", command.images[0], outside);
    return kStatusFailed;
  }
  if (!imagesUsable(command, reader)) {
    return kStatusFailed;
  }
  maptree::noteRectangleOverGeoreferencing(command);
  int status = kStatusFailed;
  if (command.withOptions) {
    status = runWithOptions(command, store, reader, console);
  } else {
    status = exitStatus(runDescribed(command.images[0], command.rect, store, console));
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  maptree::keepTileBuffersOnTheHeap();
  maptree::GdalReader reader;
  return runArguments(argc, argv, reader, false);
}
