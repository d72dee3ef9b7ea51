/*
 * Turns the command line into a FeedCommand without opening an image or a store. parseFeedCommand
 * looks at the first argument to choose between the plain form, read by describedForm, and the
 * options form. In the latter getopt_long delivers one option at a time, three functions in turn
 * may take it, and takeOperands reads the words left over and checks options against each other.
 * They share their place in argv through getopt's globals optind and optarg. A refusal comes back
 * as a command of kind kUsage.
 */
#include "tilefeed/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "partition/partitionedStore.h"

namespace maptree {

const char kFeedHelp[] =
    "Inserts an image (PNG with RGB or RGBA samples, or a TIFF organised in\n"
    "strips) into the tile store in data/ below the current directory. x y w h\n"
    "is the rectangle the image covers in the unit square of the root tile.\n"
    "\n"
    "  tilefeed [options] image...           place each image by its georeferencing\n"
    "  tilefeed [options] image x y w h      place one image at x y w h\n"
    "With options, any raster GDAL reads is taken (tiled or cloud-optimised\n"
    "GeoTIFF, BigTIFF, JPEG, JPEG 2000, WebP, grey or palette PNG, ...); images\n"
    "in another coordinate system are reprojected to WGS 84 longitude/latitude.\n"
    "The unit square: x = (longitude + 180) / 360, y = (90 - latitude) / 180.\n"
    "\n"
    "  -g, --georeferenced  place every operand by its georeferencing\n"
    "      --store DIR      the tile store (default data/, heightdata/ with --height)\n"
    "      --height         elevation in metres into a 16-bit height-field store\n"
    "      --bands LIST     source bands for grey (one) or R,G,B (three), e.g. 3,2,1;\n"
    "                       with --height the one band of heights\n"
    "      --scale MIN MAX  samples from MIN to MAX become 0..255\n"
    "      --resampling ALG warp kernel: near, bilinear (default), cubic,\n"
    "                       cubicspline, lanczos, average, mode\n"
    "      --threads N      threads to use (default: every core; 1: one thread)\n"
    "      --no-sync        do not wait for the disk: faster, but a power cut may\n"
    "                       damage the store (for scratch stores)\n"
    "      --no-size-limit  read an image that declares more pixels than its files\n"
    "                       can hold (more than 2048 per byte; refused by default)\n"
    "      --partition K/X/Y build partition K/X/Y of the partitioned store --store\n"
    "                       DIR anew from the images over it (read by GDAL), then\n"
    "                       swap it in whole; one build of a partition at a time;\n"
    "                       with --height, of a partitioned height field\n"
    "      --fence N        with --partition: the run's generation (from\n"
    "                       scripts/mosaic.py); a build for an older run than\n"
    "                       the partition's last is dropped, leaving it as it is\n"
    "      --top            rebuild the top store of the partitioned store --store\n"
    "                       DIR from its partitions (no images; --height for heights)\n"
    "      --serve          run tilefeed command lines read from standard input,\n"
    "                       each in a process of its own forked from this one, so\n"
    "                       that GDAL loads once (scripts/mosaic.py --resident);\n"
    "                       takes no other option\n"
    "  -q, --quiet          no per-tile lines on standard output\n"
    "      --progress       a progress line on standard error (default on a terminal)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "Options come before the images (\"--\" ends them, for an image named \"-x\").\n"
    "\n"
    "Examples:\n"
    "  tilefeed -g scene.tif                # colour into data/, by its georeferencing\n"
    "  tilefeed --height dem.tif            # elevation into heightdata/\n"
    "  tilefeed -q --store other/ -g a.tif b.tif   # two images, the later on top\n"
    "  tilefeed image.png 0.25 0.25 0.5 0.5 # at x y w h of the unit square\n";

namespace {

// The long-only options start at 1000, above the character codes, so none can be mistaken for a
// short option or for the '?' that reports an error. 'h' and 'V' are not in the "+qg" string, so
// -h and -V are not accepted.
enum : int {
  kOptHelp = 'h',
  kOptVersion = 'V',
  kOptQuiet = 'q',
  kOptGeo = 'g',
  kOptStore = 1000,
  kOptHeight,
  kOptBands,
  kOptScale,
  kOptResampling,
  kOptProgress,
  kOptNoSync,
  kOptThreads,
  kOptPartition,
  kOptTop,
  kOptFence,
  kOptNoSizeLimit,
  kOptServe,
};

// With a null flag, getopt_long returns the last value of the row. The row of zeros ends the table
// and must stay last. An unambiguous beginning of a name is accepted too, as --heig for --height,
// so a new name can make an abbreviation ambiguous.
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"georeferenced", no_argument, nullptr, kOptGeo},
    {"store", required_argument, nullptr, kOptStore},
    {"height", no_argument, nullptr, kOptHeight},
    {"bands", required_argument, nullptr, kOptBands},
    {"scale", required_argument, nullptr, kOptScale},
    {"resampling", required_argument, nullptr, kOptResampling},
    {"progress", no_argument, nullptr, kOptProgress},
    {"no-sync", no_argument, nullptr, kOptNoSync},
    {"threads", required_argument, nullptr, kOptThreads},
    {"partition", required_argument, nullptr, kOptPartition},
    {"top", no_argument, nullptr, kOptTop},
    {"fence", required_argument, nullptr, kOptFence},
    {"no-size-limit", no_argument, nullptr, kOptNoSizeLimit},
    {"serve", no_argument, nullptr, kOptServe},
    {nullptr, 0, nullptr, 0},
};

// Matched exactly, case included, by takeGdalOption. The help text names seven of these fourteen;
// the others are accepted just the same.
constexpr const char* kResamplings[] = {"near", "bilinear", "cubic", "cubicspline", "lanczos", "average",
                                        "rms",  "mode",     "max",   "min",         "med",     "q1",
                                        "q3",   "sum"};

// True when the whole text is one number, which may have a fraction: "0.5" passes, "0.5x" and ""
// do not. *value is written even on failure.
bool wholeNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0';
}

bool shortOptionsOnly(const char* arg) {
  if (arg[0] != '-' || arg[1] == '\0') {
    return false;
  }
  for (const char* p = arg + 1; *p != '\0'; ++p) {
    if (*p != 'q' && *p != 'g') {
      return false;
    }
  }
  return true;
}

// Reads "3,2,1" as 3, 2, 1, keeping order and repeats. Each round needs a number from 1 to 65535,
// so an empty list, "3,,1" and the trailing comma of "3," are refused: strtol finds no digits and
// leaves end at p. On failure *bands may hold the numbers read so far.
bool parseBands(const char* text, std::vector<int>* bands) {
  bands->clear();
  const char* p = text;
  while (true) {
    char* end = nullptr;
    const long b = std::strtol(p, &end, 10);
    if (end == p || b < 1 || b > 65535) {
      return false;
    }
    bands->push_back(static_cast<int>(b));
    if (*end == '\0') {
      return true;
    }
    if (*end != ',') {
      return false;
    }
    p = end + 1;
  }
}

// Starts from a fresh command, so that no option read so far survives a refusal. With an empty
// problem runArguments prints the usage line and, when there is one, the hint.
FeedCommand usage(std::string problem) {
  FeedCommand command;
  command.kind = FeedCommand::Kind::kUsage;
  command.problem = std::move(problem);
  return command;
}

bool regularFile(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// An operand read as an image that the user most likely meant as an
// option: "-x", "--height", but neither a number ("-0.5", which a
// rectangle may hold) nor "-" alone.
bool looksLikeOption(const char* arg) {
  double number = 0;
  return arg[0] == '-' && arg[1] != '\0' && !wholeNumber(arg, &number);
}

// The described form: exactly an image and four numbers, converted as
// atof converts (leading blanks skipped, text that is no number gives 0).
FeedCommand describedForm(int argc, char** argv) {
  if (argc != 6) {
    FeedCommand refused = usage("");
    // Files alone: most likely images to be placed by their
    // georeferencing, which takes -g.
    bool files = argc >= 2;
    for (int i = 1; i < argc; ++i) {
      files = files && regularFile(argv[i]);
    }
    if (files) {
      std::string images;
      for (int i = 1; i < argc; ++i) {
        images += std::string(" ") + argv[i];
      }
      refused.hint = "tilefeed: to place" + images + (argc == 2 ? " by its" : " by their") +
                     " georeferencing: tilefeed -g" + images + " (tilefeed --help for every form)";
    }
    return refused;
  }
  FeedCommand command;
  command.kind = FeedCommand::Kind::kImport;
  command.images = {argv[1]};
  command.hasRect = true;
  command.rect = WorldRect{std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])};
  return command;
}

// The option groups below each take the options of theirs: true when c is
// one of them, with *problem set when its argument is refused.

// How the run goes: what it prints, how many threads, whether it syncs.
bool takeRunOption(int c, FeedCommand* command, bool* georeferenced, std::string* problem) {
  switch (c) {
    case kOptQuiet:
      command->quiet = true;
      return true;
    // Handed back through its own pointer, since only takeOperands needs it, to decide whether
    // trailing numbers are a rectangle.
    case kOptGeo:
      *georeferenced = true;
      return true;
    case kOptProgress:
      command->progress = true;
      return true;
    case kOptNoSync:
      command->durable = false;
      return true;
    // wholeNumber lets fractions through, so the last test compares with the truncated value: 2.5
    // becomes 2 and is refused, while "1e3" passes as 1000. A 0 is kept as it is; MapSink reads it
    // as every core.
    case kOptThreads: {
      double count = 0;
      if (!wholeNumber(optarg, &count) || count < 0 || count > 4096 || count != static_cast<int>(count)) {
        *problem = std::string("--threads takes a whole number from 0 to 4096, not \"") + optarg + "\"";
      } else {
        command->threads = static_cast<int>(count);
      }
      return true;
    }
    default:
      return false;
  }
}

// Which store the run fills: --store, --height, and the partitioned
// store's --partition, --fence and --top.
bool takeStoreOption(int c, FeedCommand* command, std::string* problem) {
  switch (c) {
    case kOptStore:
      // An empty command.store stands for no --store at all in takeOperands and runArguments, so
      // an empty argument cannot be let through.
      if (optarg[0] == '\0') {
        *problem = "--store needs a directory";
      } else {
        command->store = optarg;
      }
      return true;
    case kOptHeight:
      command->height = true;
      return true;
    case kOptPartition: {
      PartitionId id;
      // The id is used only for this check. The command keeps the text, and runPartition parses it
      // again without testing the result.
      if (!parsePartitionId(optarg, &id)) {
        *problem = std::string("--partition takes K/X/Y with 1 <= K <= 20 and 0 <= X, Y < 2^K, not \"") + optarg +
                   "\"";
      } else {
        command->partition = optarg;
      }
      return true;
    }
    case kOptTop:
      command->top = true;
      return true;
    case kOptFence: {
      // strtoull alone would accept leading blanks, a sign and trailing text, so the characters
      // are checked first. Ten digits fit in 64 bits without overflow. Zero is refused, written
      // "000" too, because takeOperands reads a fence of 0 as none given.
      const std::string text = optarg;
      if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::strtoull(optarg, nullptr, 10) == 0) {
        *problem = std::string("--fence takes a whole number from 1 to 9999999999, not \"") + optarg + "\"";
      } else {
        command->fence = std::strtoull(optarg, nullptr, 10);
      }
      return true;
    }
    default:
      return false;
  }
}

// How GDAL reads the images: --bands, --scale, --resampling and
// --no-size-limit. --scale takes the word after its argument too.
bool takeGdalOption(int c, int argc, char** argv, GdalSettings* gdal, std::string* problem) {
  switch (c) {
    case kOptBands:
      if (!parseBands(optarg, &gdal->bands)) {
        *problem = std::string("--bands takes band numbers separated by commas, not \"") + optarg + "\"";
      }
      return true;
    // getopt_long knows of one argument per option, so "--scale 0 3000 dem.tif" leaves optind at
    // "3000". Without the ++optind below, parsing would stop there and "3000" would become an
    // operand. Equal or reversed limits are refused, and the negated comparison refuses a NaN as
    // well.
    case kOptScale:
      // Two values: MIN is the option's argument, MAX the next word.
      if (optind >= argc || !wholeNumber(optarg, &gdal->scaleMin) || !wholeNumber(argv[optind], &gdal->scaleMax) ||
          !(gdal->scaleMin < gdal->scaleMax)) {
        *problem = "--scale takes two numbers MIN MAX with MIN < MAX";
      } else {
        ++optind;
        gdal->scaled = true;
      }
      return true;
    case kOptResampling: {
      bool known = false;
      for (const char* name : kResamplings) {
        known = known || std::strcmp(name, optarg) == 0;
      }
      if (!known) {
        *problem = std::string("--resampling: unknown kernel \"") + optarg + "\"";
      } else {
        gdal->resampling = optarg;
      }
      return true;
    }
    case kOptNoSizeLimit:
      gdal->sizeLimit = SizeLimit::kNone;
      return true;
    default:
      return false;
  }
}

// The operands after the options (from optind on), and what the options
// ask of them.
FeedCommand takeOperands(int argc, char** argv, bool georeferenced, FeedCommand command) {
  // getopt_long stops at the first operand ("+"): one that looks like an
  // option after it was meant as one and would be opened as an image after
  // the images before it are in. Refused before any work instead; images
  // named so come after "--". Options are not taken from among the images,
  // since "--height" there may be meant for the next image only.
  const bool afterDashes = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
  // getopt_long steps optind past a "--" that ends the options, so finding it just before the
  // operands turns this check off.
  for (int i = optind; i < argc && !afterDashes; ++i) {
    if (looksLikeOption(argv[i])) {
      return usage(std::string("option \"") + argv[i] +
                   "\" after an image: options come before the images (an image named so goes after \"--\")");
    }
  }
  const int operands = argc - optind;
  // Checked here, after the last option is read, so that --fence may stand before or after
  // --partition.
  if (command.fence != 0 && command.partition.empty()) {
    return usage("--fence takes --partition");
  }
  if ((command.top || !command.partition.empty()) && command.store.empty()) {
    return usage("--partition and --top take a partitioned store: --store DIR");
  }
  // Returns before the image count is checked, because a top rebuild takes no images. The kind is
  // still kImport; runArguments tells the run apart by command.top.
  if (command.top) {
    if (operands != 0 || !command.partition.empty()) {
      return usage("--top takes no images and no --partition");
    }
    command.kind = FeedCommand::Kind::kImport;
    return command;
  }
  if (operands < 1) {
    return usage("no image given");
  }
  double numbers[4];
  // Five operands whose last four are all numbers make one image with its rectangle, as in "a.tif
  // 0.25 0.25 0.5 0.5". With -g, or when one of the four is no number, all five are images.
  if (!georeferenced && operands == 5 && wholeNumber(argv[optind + 1], &numbers[0]) &&
      wholeNumber(argv[optind + 2], &numbers[1]) && wholeNumber(argv[optind + 3], &numbers[2]) &&
      wholeNumber(argv[optind + 4], &numbers[3])) {
    command.hasRect = true;
    command.rect = WorldRect{numbers[0], numbers[1], numbers[2], numbers[3]};
    command.images = {argv[optind]};
  } else {
    command.images.assign(argv + optind, argv + argc);
  }
  command.kind = FeedCommand::Kind::kImport;
  return command;
}

}  // namespace

FeedCommand parseFeedCommand(int argc, char** argv) {
  // The first argument settles the form: "--" with more after it, or a cluster of q and g such as
  // "-qg". A lone "--", or a command line that starts with an image, goes to describedForm.
  const bool longOption = argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 && argv[1][2] != '\0';
  if (!longOption && !(argc >= 2 && shortOptionsOnly(argv[1]))) {
    return describedForm(argc, argv);
  }
  FeedCommand command;
  command.withOptions = true;
  bool georeferenced = false;
  // getopt keeps its place in a global. A request of --serve is parsed in a process forked from
  // one that has already parsed its own command line, so the place is set back to the first
  // argument.
  optind = 1;
  int c;
  // The leading "+" stops getopt_long at the first word that is no option, which leaves a
  // rectangle's negative numbers to takeOperands.
  while ((c = getopt_long(argc, argv, "+qg", kOptions, nullptr)) != -1) {
    if (c == kOptHelp || c == kOptVersion) {
      command.kind = c == kOptHelp ? FeedCommand::Kind::kHelp : FeedCommand::Kind::kVersion;
      return command;
    }
    if (c == kOptServe) {
      // Its requests carry their own options; one given here would apply
      // to none of them.
      if (argc != 2) {
        return usage("--serve takes no other option and no image");
      }
      command.kind = FeedCommand::Kind::kServe;
      return command;
    }
    std::string problem;
    // The groups are asked in turn until one takes c. An unknown option or a missing argument
    // arrives as '?', which none of them takes. A group that refuses an argument still returns
    // true and reports through problem.
    if (!takeRunOption(c, &command, &georeferenced, &problem) && !takeStoreOption(c, &command, &problem) &&
        !takeGdalOption(c, argc, argv, &command.gdal, &problem)) {
      return usage("");  // getopt_long has named the option
    }
    if (!problem.empty()) {
      return usage(problem);
    }
  }
  return takeOperands(argc, argv, georeferenced, std::move(command));
}

}  // namespace maptree
