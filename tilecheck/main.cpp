// tilecheck [--repair] [--height | --texture] DIR: checks the tile store in
// DIR and, with --repair, repairs it and checks it again. tilecheck --help
// and tilecheck --version print the help text or the version and end with
// status 0.
//
// Exit status: 0 when the store is sound (after the repair, with --repair);
// 2 wrong command line; 1 a damaged store, a store that cannot be read or
// locked, or a repair that could not finish; 3 a broken internal check.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "tilecheck/mapKind.h"
#include "tilecheck/storeCheck.h"
#include "tilecheck/storeLock.h"
#include "tilecheck/storeRepair.h"

namespace {

constexpr int kStatusSound = 0;
constexpr int kStatusDamaged = 1;
constexpr int kStatusUsage = 2;

constexpr char kUsage[] = "USAGE: tilecheck [--repair] [--height | --texture] DIR\n";

constexpr char kHelp[] =
    "Checks the tile store in DIR: every link, every tile, every file of the\n"
    "directory and the index, and prints what it finds and a summary. The map\n"
    "kind is taken from the root tile (a RAW root of 16-bit samples is a\n"
    "height field, anything else a texture map) unless an option names it.\n"
    "Ends with status 0 only for a sound store. Nothing is changed without\n"
    "--repair.\n"
    "\n"
    "  --repair   repair the store, then check it again\n"
    "  --height   check a height field store (16-bit RAW tiles of 32x32)\n"
    "  --texture  check a texture store (24-bit JPG tiles of 256x256)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

constexpr option kOptions[] = {
    {"repair", no_argument, nullptr, 'r'},  {"height", no_argument, nullptr, 'H'},
    {"texture", no_argument, nullptr, 'T'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  bool repair = false;
  bool haveKind = false;
  maptree::MapKind kind = maptree::textureMapKind();
  int option;
  // "+": options come before DIR, which may then begin with "-".
  while ((option = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'r':
        repair = true;
        break;
      case 'H':
      case 'T':
        if (haveKind) {
          std::printf("%s", kUsage);
          return kStatusUsage;
        }
        haveKind = true;
        kind = option == 'H' ? maptree::heightfieldMapKind() : maptree::textureMapKind();
        break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        return kStatusSound;
      case 'V':
        std::printf("tilecheck %s\n", MAPTREE_VERSION);
        return kStatusSound;
      default:
        std::printf("%s", kUsage);
        return kStatusUsage;
    }
  }
  if (argc - optind != 1) {
    std::printf("%s", kUsage);
    return kStatusUsage;
  }
  const std::string dir = argv[optind];
  maptree::Env& env = maptree::posixEnv();
  const auto lock =
      maptree::lockStore(env, dir, repair ? maptree::LockMode::kExclusive : maptree::LockMode::kShared);
  if (!lock) {
    return kStatusDamaged;
  }
  const maptree::StoreCheck check = maptree::checkStore(env, dir, haveKind ? &kind : nullptr);
  maptree::printCheck(check);
  if (!repair || check.sound() || !check.listed) {
    std::fflush(stdout);
    return check.sound() ? kStatusSound : kStatusDamaged;
  }
  const bool repaired = maptree::repairStore(env, check);
  std::printf("checking %s again after the repair\n", dir.c_str());
  const maptree::StoreCheck after = maptree::checkStore(env, dir, &check.kind);
  maptree::printCheck(after);
  std::fflush(stdout);
  return repaired && after.sound() ? kStatusSound : kStatusDamaged;
}
