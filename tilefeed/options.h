// tilefeed's command line: the described form "image x y w h" exactly as it
// has always been read, and the form with options, "[options] image..."
// with an optional rectangle after a single image.
#ifndef MAPTREE_TILEFEED_OPTIONS_H
#define MAPTREE_TILEFEED_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "map/worldRect.h"
#include "tilefeed/gdalSource.h"

namespace maptree {

struct FeedCommand {
  // kServe: --serve, requests on standard input (serveRequests in main).
  enum class Kind { kImport, kHelp, kVersion, kUsage, kServe };
  Kind kind = Kind::kUsage;
  // False for the described form "image x y w h" (no option at all): its
  // readers, console lines and statuses stay exactly as they were.
  bool withOptions = false;
  std::vector<std::string> images;
  // The rectangle the one image covers; absent: placed by georeferencing.
  bool hasRect = false;
  WorldRect rect{0, 0, 0, 0};
  bool quiet = false;     // -q, --quiet: no per-tile lines on standard output
  bool progress = false;  // --progress: the progress line even off a terminal
  bool height = false;    // --height: elevation into the height-field store
  bool durable = true;    // false with --no-sync: nothing waits for the disk
  int threads = 0;        // --threads N: 1 puts everything on one thread; 0 every core
  std::string store;      // --store DIR; empty: data/ (heightdata/ for --height)
  GdalSettings gdal;      // --bands, --scale, --resampling, --no-size-limit
  // --partition K/X/Y: fill that partition of the partitioned store --store
  // from the parts of the images over it; --top: rebuild its top store
  // from the partitions (no images then).
  std::string partition;
  bool top = false;
  // --fence N (with --partition): the generation of the run this build is
  // for (see claimBuildFence); a build of an older one than the partition
  // records is dropped. 0: no fence.
  uint64_t fence = 0;
  // Why the command line was refused (kUsage), for standard error; empty
  // when getopt_long has said it already or the count was wrong.
  std::string problem;
  // A line for standard error after the usage line: what the command line
  // probably meant (files alone, without -g); empty when nothing is likely.
  std::string hint;
};

// Reads argv. Options are looked for only when the first argument begins
// with "--" and has more after it, or is made of the short options alone
// ("-q", "-g", "-qg"): every other command line is the described form, so an
// image named "-x" and negative numbers mean what they always did. Options
// come before the images ("+": getopt_long stops at the first operand), and
// an operand after them that looks like an option (begins with "-" and is no
// number) is refused, unless "--" ended the options.
// With options, the operands are one image and four numbers (each wholly a
// number, as strtod reads it), or images only; -g (--georeferenced) takes
// them all as images.
FeedCommand parseFeedCommand(int argc, char** argv);

// The help text printed after the usage line.
extern const char kFeedHelp[];

}  // namespace maptree

#endif
