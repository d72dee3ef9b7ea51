// tilepublish: publishes a texture store and a height field store as the
// static files a map client fetches: service.sxml, geometry.mxml and one
// tile document per node under texture/ and heightfield/. tilepublish --help
// and tilepublish --version print the help text or the version and end with
// status 0.
//
// Exit status: 0 when everything was written; 2 for a wrong command line;
// 1 when a store could not be opened or is a directory of other files, the
// icon could not be read, or any failure was reported during the run; 3 for
// a broken internal check.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/heapTuning.h"
#include "base/report.h"
#include "partition/partitionedStore.h"
#include "store/storeDirectory.h"
#include "tilepublish/documents.h"
#include "tilepublish/formats/formatCommand.h"
#include "tilepublish/mapPublisher.h"
#include "tilepublish/outputFolders.h"
#include "tilepublish/partitionPublisher.h"

namespace {

constexpr int kUsageStatus = 2;

constexpr char kUsageLine[] = "USAGE: tilepublish <base URL> <destination path> <texturepath> <heightfieldpath>\n";

// The usage message of a wrong command line: the usage line and its
// example, which names two of the four arguments.
void printUsage() {
  std::printf("%s", kUsageLine);
  std::printf("Example: ./tilepublish http://localhost/earth/ www/\n");
}

constexpr char kHelp[] =
    "Publishes a texture store and a height field store as service.sxml,\n"
    "geometry.mxml and one tile document per node in texture/ and heightfield/\n"
    "of the destination path, which must exist with both folders. A fifth\n"
    "argument names the icon file attached to service.sxml. The base URL and\n"
    "the destination path are used as given, so both end in \"/\".\n"
    "\n"
    "  --threads N        threads that re-encode tiles (default: every core), first\n"
    "  --no-heights       after --threads: publish the texture store with an empty\n"
    "                     height field, from <base URL> <destination path>\n"
    "                     <texturepath> [icon]\n"
    "  --partition K/X/Y  after --threads: the texture path is a partitioned store\n"
    "                     (see tilefeed --partition and --top), of which only that\n"
    "                     partition's documents are written, into texture/p/X/Y/\n"
    "  --partition K/X/Y --height  the same of the partitioned height field path,\n"
    "                     into heightfield/p/X/Y/\n"
    "A partitioned store as texture or height field path without --partition\n"
    "publishes service.sxml, geometry.mxml and both maps' documents, a partitioned\n"
    "map's as its top's documents linking into its partitions'.\n"
    "\n"
    "  --format FORMAT    after --threads: export one store in an open format\n"
    "                     instead (README: GeoPackage, XYZ with TileJSON and WMTS,\n"
    "                     MBTiles, PMTiles, Cesium terrain):\n"
    "      --format gpkg OUT.gpkg TEXTURE_STORE\n"
    "      --format xyz [--base-url URL] OUT_DIR TEXTURE_STORE\n"
    "      --format mbtiles OUT.mbtiles TEXTURE_STORE\n"
    "      --format pmtiles OUT.pmtiles TEXTURE_STORE\n"
    "      --format terrain OUT_DIR HEIGHT_STORE\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Examples, after tilefeed -g scene.tif and tilefeed --height dem.tif:\n"
    "  mkdir -p www/texture www/heightfield\n"
    "  tilepublish / www/ data/ heightdata/\n"
    "  tilepublish --no-heights / www/ data/      # no elevation model\n"
    "  tilepublish --format xyz xyz/ data/\n";

enum class Request { Publish, Help, Version, BadOption };

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Options are looked for only when the first argument begins with "--" and
// has more after it; every other command line means what it did without
// options (a base URL or path may begin with "-"). An unknown option is
// reported by getopt_long on standard error.
Request parseOptions(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0 || argv[1][2] == '\0') {
    return Request::Publish;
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
// that re-encode tiles, 1 for everything on one thread; the default, 0, is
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

// --no-heights in front of the other arguments (after --threads): the
// texture store is published with an empty height field, and the command
// line that remains names no height field path. Taken out of argv like
// --threads; true when it was there.
bool takeNoHeightsOption(int& argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--no-heights") != 0) {
    return false;
  }
  for (int i = 1; i + 1 <= argc; ++i) {
    argv[i] = argv[i + 1];
  }
  --argc;
  return true;
}

// --partition K/X/Y in front of the other arguments (after --threads),
// optionally followed by --height: the texture path (or with --height the
// height field path) is then a partitioned store, of which only that
// partition's documents are written. Taken out of argv like --threads.
// False for a malformed partition.
bool takePartitionOption(int& argc, char** argv, std::string* partition, bool* height) {
  if (argc < 3 || std::strcmp(argv[1], "--partition") != 0) {
    return true;
  }
  maptree::PartitionId id;
  if (!maptree::parsePartitionId(argv[2], &id)) {
    return false;
  }
  *partition = argv[2];
  const int taken = argc >= 4 && std::strcmp(argv[3], "--height") == 0 ? 3 : 2;
  *height = taken == 3;
  for (int i = 1; i + taken <= argc; ++i) {
    argv[i] = argv[i + taken];
  }
  argc -= taken;
  return true;
}

// What one of the two store paths is: an ordinary store (level 0) or a
// partitioned store of the map it must hold. False after a report when it
// is a partitioned store of the other map or a damaged manifest.
bool inspectPartitioned(const std::string& path, maptree::PartitionedMap expected, int* level) {
  *level = 0;
  bool damaged = false;
  maptree::PartitionedMap held = maptree::PartitionedMap::kTexture;
  if (!maptree::readManifest(maptree::posixEnv(), path, level, &damaged, &held)) {
    *level = 0;
    return !damaged;
  }
  if (held != expected) {
    maptree::reportError("Cannot publish partitioned store", path,
                         held == maptree::PartitionedMap::kHeights ? "it holds heights, not colour"
                                                                   : "it holds colour, not heights");
    return false;
  }
  return true;
}

// One partition's documents, of the texture store (argv[3]) or with height
// of the height field store (argv[4]), partitioned at `level`.
int publishPartition(char** argv, int level, const std::string& partition, bool height, int threads,
                     maptree::Logger& console) {
  const std::string store = height ? argv[4] : argv[3];
  maptree::PartitionId id;
  maptree::parsePartitionId(partition, &id);
  if (level == 0) {
    maptree::reportError("Cannot publish partition", store, "no partitioned store (no manifest)");
    return 1;
  }
  if (id.level != level) {
    maptree::reportError("Cannot publish partition", store,
                         "the store is partitioned at level " + std::to_string(level));
    return 1;
  }
  // The partition stands in for the other map too, which is not written
  // here: partitions publish in parallel, and a shared directory of the
  // other map that is still empty would be started by each of them.
  const std::string part = maptree::partitionStorePath(store, id);
  // Shared for the whole publish: a build of the partition waits, rather
  // than exchanging the tree being read away and removing it.
  const std::unique_ptr<maptree::FileLock> lock =
      maptree::lockBuild(maptree::posixEnv(), part, maptree::LockMode::kShared);
  if (!lock) {
    return 1;
  }
  maptree::MapPublisher publisher(argv[1], argv[2], part, part, console, maptree::posixEnv(), threads);
  if (!publisher.isOpen()) {
    return 1;
  }
  const maptree::PublishedMap which = height ? maptree::PublishedMap::kHeightfield : maptree::PublishedMap::kTexture;
  return maptree::writePartitionDocuments(publisher, argv[2], id, which) ? 0 : 1;
}

// Stores of which one or both are partitioned: service.sxml, geometry.mxml,
// and each map's documents, a partitioned one's as its top's documents
// linking into the partitions'.
int publishPartitioned(char** argv, const std::vector<uint8_t>& icon, int textureLevel, int heightLevel,
                       int threads, maptree::Logger& console) {
  const std::string texture = textureLevel > 0 ? maptree::topStorePath(argv[3]) : argv[3];
  const std::string heights = heightLevel > 0 ? maptree::topStorePath(argv[4]) : argv[4];
  // The ordinary one of the two, as without partitions: a directory of
  // other files is no store.
  for (const int i : {0, 1}) {
    if ((i == 0 ? textureLevel : heightLevel) == 0 && argv[3 + i][0] != '\0') {
      const maptree::StoreDirectory state = maptree::inspectStoreDirectory(argv[3 + i]);
      if (state == maptree::StoreDirectory::kForeign) {
        maptree::reportStatus(maptree::storeDirectoryRefusal(argv[3 + i], state));
        return 1;
      }
    }
  }
  // A partition's build holds its lock, not the top's; the top is read
  // under its own lock, shared, so that --top does not swap it away.
  std::unique_ptr<maptree::FileLock> locks[2];
  for (int i = 0; i < 2; ++i) {
    if ((i == 0 ? textureLevel : heightLevel) > 0) {
      locks[i] = maptree::lockBuild(maptree::posixEnv(), i == 0 ? texture : heights, maptree::LockMode::kShared);
      if (!locks[i]) {
        return 1;
      }
    }
  }
  maptree::MapPublisher publisher(argv[1], argv[2], texture, heights, console, maptree::posixEnv(), threads);
  if (!publisher.isOpen()) {
    return 1;
  }
  bool ok = publisher.writeService("service.sxml", icon);
  ok = publisher.writeGeometry("geometry.mxml") && ok;
  ok = (textureLevel > 0 ? maptree::writePartitionedTop(publisher, textureLevel)
                         : publisher.writeTile("texture/", publisher.getTextureMap(), 0)) &&
       ok;
  ok = (heightLevel > 0 ? maptree::writePartitionedTop(publisher, heightLevel, maptree::PublishedMap::kHeightfield)
        : publisher.hasHeightfieldMap()
            ? publisher.writeTile("heightfield/", publisher.getHeightfieldMap(), 0)
            : maptree::writeEmptyMapDocument(publisher.outputPath("heightfield/0.mxml"), publisher.getEnv())) &&
       ok;
  return ok ? 0 : 1;
}

// After a failed open: when the height field path names nothing at all
// (no elevation model was ever imported), says how to publish without one.
void explainMissingHeights(char** argv) {
  if (argv[4][0] == '\0' || maptree::posixEnv().pathType(argv[4]) != maptree::PathType::kMissing) {
    return;
  }
  std::fprintf(stderr, "tilepublish: no height field store at %s; without one: tilepublish --no-heights %s %s %s\n",
               argv[4], argv[1], argv[2], argv[3]);
}

// Stores that are not partitioned: a directory of other files is no store
// (opening it would start one among them); else service.sxml,
// geometry.mxml and both maps' documents, or an empty height field
// document for --no-heights (an empty argv[4]).
int publishStores(char** argv, const std::vector<uint8_t>& icon, int threads, maptree::Logger& console) {
  for (const char* store : {argv[3], argv[4]}) {
    if (store[0] == '\0') {
      continue;  // --no-heights
    }
    const maptree::StoreDirectory state = maptree::inspectStoreDirectory(store);
    if (state == maptree::StoreDirectory::kForeign) {
      maptree::reportStatus(maptree::storeDirectoryRefusal(store, state));
      return 1;
    }
  }
  maptree::MapPublisher publisher(argv[1], argv[2], argv[3], argv[4], console, maptree::posixEnv(), threads);
  if (!publisher.isOpen()) {
    explainMissingHeights(argv);
    return 1;
  }
  bool ok = publisher.writeService("service.sxml", icon);
  ok = publisher.writeGeometry("geometry.mxml") && ok;
  ok = publisher.writeTile("texture/", publisher.getTextureMap(), 0) && ok;
  ok = (publisher.hasHeightfieldMap()
            ? publisher.writeTile("heightfield/", publisher.getHeightfieldMap(), 0)
            : maptree::writeEmptyMapDocument(publisher.outputPath("heightfield/0.mxml"), publisher.getEnv())) &&
       ok;
  return ok ? 0 : 1;
}

// The options in front of the operands: --threads, --partition (with
// --height) and --no-heights.
struct FrontOptions {
  int threads = 0;
  std::string partition;
  bool height = false;
  bool noHeights = false;
};

// Takes the front options out of argv. Without heights the operands are
// three, or four with the icon: noPath (an empty height field path) stands
// in for the one not given, in withoutHeights, which argv then points into,
// so the rest reads the command line as it reads the described one. False
// for a wrong command line.
bool takeFrontOptions(int& argc, char**& argv, std::vector<char*>& withoutHeights, char* noPath,
                      FrontOptions* front) {
  if (!takeThreadsOption(argc, argv, &front->threads) ||
      !takePartitionOption(argc, argv, &front->partition, &front->height)) {
    return false;
  }
  front->noHeights = takeNoHeightsOption(argc, argv);
  if (!front->noHeights) {
    return true;
  }
  // Options come before it (--threads) or not at all with it (--format).
  if (!front->partition.empty() || (argc != 4 && argc != 5) || std::strncmp(argv[1], "--", 2) == 0) {
    return false;
  }
  withoutHeights.assign(argv, argv + argc);
  withoutHeights.insert(withoutHeights.begin() + 4, noPath);
  withoutHeights.push_back(nullptr);
  argv = withoutHeights.data();
  ++argc;
  return true;
}

// --help, --version or a wrong option: true with the status the run ends
// with after printing the answer; false for a publish.
bool answeredOption(int argc, char** argv, int* status) {
  switch (parseOptions(argc, argv)) {
    case Request::Help:
      // The help's own examples, at its end, run as printed.
      std::printf("%s", kUsageLine);
      std::printf("%s", kHelp);
      *status = 0;
      return true;
    case Request::Version:
      std::printf("tilepublish %s\n", MAPTREE_VERSION);
      *status = 0;
      return true;
    case Request::BadOption:
      printUsage();
      *status = kUsageStatus;
      return true;
    case Request::Publish:
      break;
  }
  return false;
}

// What the run needs before anything is opened: a base URL that XML can
// hold (else the documents would be ones no client parses), the icon
// (argv[5], when given: an unreadable icon stops the run without a trace
// on disk; without it the service file gets an empty icon attachment) and
// the output folders (every document would fail on its own, one report
// each, without them: one line instead; a partition's publish writes only
// its own map's folder). False after the report.
bool readyToPublish(int argc, char** argv, const FrontOptions& front, std::vector<uint8_t>* icon) {
  const std::string urlProblem = maptree::xmlTextProblem(argv[1]);
  if (!urlProblem.empty()) {
    maptree::reportError("cannot use the base URL", "", urlProblem + "; nothing was written");
    return false;
  }
  if (argc == 6 && !maptree::readIconFile(argv[5], *icon)) {
    return false;
  }
  return maptree::outputFoldersUsable(argv[2], front.partition.empty() || !front.height,
                                      front.partition.empty() || front.height);
}

}  // namespace

int main(int argc, char** argv) {
  maptree::keepTileBuffersOnTheHeap();
  // The stores', the codecs' and the publisher's lines reach standard
  // output through this.
  maptree::StdoutLogger console;
  FrontOptions front;
  char noPath[] = "";
  std::vector<char*> withoutHeights;
  if (!takeFrontOptions(argc, argv, withoutHeights, noPath, &front)) {
    printUsage();
    return kUsageStatus;
  }
  // The open formats have command lines of their own.
  if (argc >= 2 && std::strcmp(argv[1], "--format") == 0) {
    return maptree::runFormatCommand(argc - 1, argv + 1, front.threads, console);
  }
  int status = 0;
  if (answeredOption(argc, argv, &status)) {
    return status;
  }
  // Four arguments, or five with the icon file.
  if (argc != 5 && argc != 6) {
    printUsage();
    return kUsageStatus;
  }
  std::vector<uint8_t> icon;
  if (!readyToPublish(argc, argv, front, &icon)) {
    return 1;
  }
  int textureLevel = 0;
  int heightLevel = 0;
  if (!inspectPartitioned(argv[3], maptree::PartitionedMap::kTexture, &textureLevel) ||
      (!front.noHeights && !inspectPartitioned(argv[4], maptree::PartitionedMap::kHeights, &heightLevel))) {
    return 1;
  }
  if (!front.partition.empty()) {
    return publishPartition(argv, front.height ? heightLevel : textureLevel, front.partition, front.height,
                            front.threads, console);
  }
  if (textureLevel > 0 || heightLevel > 0) {
    return publishPartitioned(argv, icon, textureLevel, heightLevel, front.threads, console);
  }
  return publishStores(argv, icon, front.threads, console);
}
