// tilecheck [--repair | --dry-run] [--height | --texture] DIR: checks the
// tile store in DIR and, with --repair, repairs it and checks it again; with
// --dry-run, prints what the repair would do and changes nothing.
// tilecheck --help and tilecheck --version print the help text or the
// version and end with status 0.
//
// Exit status: 0 when the store is sound (after the repair, with --repair);
// 2 wrong command line; 1 a damaged store, a directory that is no store, a
// store that cannot be read or locked, a map kind the tiles do not settle
// when a repair needs it, or a repair that could not finish; 3 a broken
// internal check.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/report.h"
#include "tilecheck/kindEvidence.h"
#include "tilecheck/storeCheck.h"
#include "tilecheck/storeLock.h"
#include "tilecheck/storeRepair.h"

namespace {

constexpr int kStatusSound = 0;
constexpr int kStatusDamaged = 1;
constexpr int kStatusUsage = 2;

constexpr char kUsage[] = "USAGE: tilecheck [--repair | --dry-run] [--height | --texture] DIR\n";

constexpr char kHelp[] =
    "Checks the tile store in DIR: every link, every tile, every file of the\n"
    "directory and the index, and prints what it finds and a summary. The map\n"
    "kind is the one all tiles agree on (texture: JPG, PNG or RAW tiles of\n"
    "24-bit pixels within 256x256; height field: RAW or PNG tiles of 16-bit\n"
    "samples within 32x32) unless an option names it; when the tiles\n"
    "disagree, or none tells, a repair stops and asks for --height or\n"
    "--texture. Ends with status 0 only for a sound store. Nothing is changed\n"
    "without --repair, and a directory that is no store (no index.dat and no\n"
    "blocks) is refused with status 1.\n"
    "\n"
    "A repair deletes nothing: what it removes or replaces (orphan blocks,\n"
    "damaged tiles it drops, temporaries, the old bytes of a tile it remakes,\n"
    "the old index, entries that are not regular files) is moved into\n"
    "DIR/lost/, each with a line saying what and why, which also goes to\n"
    "DIR/lost/repair.log. Checks leave DIR/lost/ alone.\n"
    "\n"
    "  --repair   repair the store, then check it again\n"
    "  --dry-run  print what a repair would do, change nothing\n"
    "  --height   take the store for a height field (16-bit RAW tiles of 32x32)\n"
    "  --texture  take the store for a texture map (24-bit JPG tiles of 256x256)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Examples, after tilefeed -g scene.tif and tilefeed --height dem.tif:\n"
    "  tilecheck data/                        # check, change nothing\n"
    "  tilecheck --dry-run data/              # what a repair would do\n"
    "  tilecheck --repair --height heightdata/\n";

constexpr option kOptions[] = {
    {"repair", no_argument, nullptr, 'r'},  {"dry-run", no_argument, nullptr, 'n'},
    {"height", no_argument, nullptr, 'H'},  {"texture", no_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What the command line asks for.
struct CheckCommand {
  bool repair = false;
  bool dryRun = false;
  bool haveKind = false;  // --height or --texture named the kind
  maptree::MapKind kind = maptree::textureMapKind();
  std::string dir;
};

// Reads argv into *command. False when the run ends here, with *status:
// after the help or the version, or the usage line for a wrong command
// line (two kinds, --repair with --dry-run, other than one DIR).
bool parseCheckCommand(int argc, char** argv, CheckCommand* command, int* status) {
  int option;
  // "+": options come before DIR, which may then begin with "-".
  while ((option = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'r':
        command->repair = true;
        break;
      case 'n':
        command->dryRun = true;
        break;
      case 'H':
      case 'T':
        if (command->haveKind) {
          std::printf("%s", kUsage);
          *status = kStatusUsage;
          return false;
        }
        command->haveKind = true;
        command->kind = option == 'H' ? maptree::heightfieldMapKind() : maptree::textureMapKind();
        break;
      case 'h':
        std::printf("%s%s", kUsage, kHelp);
        *status = kStatusSound;
        return false;
      case 'V':
        std::printf("tilecheck %s\n", MAPTREE_VERSION);
        *status = kStatusSound;
        return false;
      default:
        std::printf("%s", kUsage);
        *status = kStatusUsage;
        return false;
    }
  }
  if (argc - optind != 1 || (command->repair && command->dryRun)) {
    std::printf("%s", kUsage);
    *status = kStatusUsage;
    return false;
  }
  command->dir = argv[optind];
  return true;
}

// After a check that found damage, with --repair or --dry-run: the repair
// (or what it would do) under the lock the check held, and with --repair
// the check again. The status the run ends with.
int repairDamage(maptree::Env& env, const CheckCommand& command, const maptree::StoreCheck& check,
                 maptree::FileLock* lock, maptree::Logger& console) {
  if (!check.kindSettled) {
    // Repairing as the wrong kind would call every sound tile damage and
    // remake tiles with the wrong combiner.
    std::fflush(stdout);
    maptree::reportError("cannot repair store", command.dir,
                         std::string(check.consensus.disagrees() ? "its tiles disagree on the map kind ("
                                                                 : "no tile tells the map kind (") +
                             check.consensus.text() + "); name it with --height or --texture");
    return kStatusDamaged;
  }
  if (command.dryRun) {
    maptree::repairStore(env, check, lock, console, true);
    std::fflush(stdout);
    return kStatusDamaged;
  }
  const bool repaired = maptree::repairStore(env, check, lock, console);
  std::printf("checking %s again after the repair\n", command.dir.c_str());
  const maptree::StoreCheck after = maptree::checkStore(env, command.dir, &check.kind, console);
  maptree::printCheck(after);
  std::fflush(stdout);
  return repaired && after.sound() ? kStatusSound : kStatusDamaged;
}

}  // namespace

int main(int argc, char** argv) {
  CheckCommand command;
  int status = kStatusUsage;
  if (!parseCheckCommand(argc, argv, &command, &status)) {
    return status;
  }
  const std::string& dir = command.dir;
  maptree::Env& env = maptree::posixEnv();
  // The decoders' and the store's lines reach standard output through this.
  maptree::StdoutLogger console;
  // Before the lock: taking it would create DIR/lock, and a check changes
  // nothing.
  std::string notStore;
  if (!maptree::isStoreDirectory(env, dir, notStore)) {
    maptree::reportError("cannot check store", dir, notStore);
    return kStatusDamaged;
  }
  const auto lock =
      maptree::lockStore(env, dir, command.repair ? maptree::LockMode::kExclusive : maptree::LockMode::kShared);
  if (!lock) {
    return kStatusDamaged;
  }
  const maptree::StoreCheck check =
      maptree::checkStore(env, dir, command.haveKind ? &command.kind : nullptr, console);
  maptree::printCheck(check);
  if (!(command.repair || command.dryRun) || check.sound() || !check.listed) {
    std::fflush(stdout);
    return check.sound() ? kStatusSound : kStatusDamaged;
  }
  return repairDamage(env, command, check, lock.get(), console);
}
