#include "partition/partitionedStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/check.h"
#include "base/durableDirectory.h"
#include "base/env.h"
#include "base/report.h"
#include "base/taskPool.h"
#include "format/storeFiles.h"

namespace maptree {
namespace {

constexpr char kManifestStart[] = "maptree partitioned store\nlevel ";
constexpr char kHeightsLine[] = "heights\n";

const char* mapName(PartitionedMap map) { return map == PartitionedMap::kHeights ? "heights" : "colour"; }

std::string withoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// A whole decimal number in [0, limit), no sign, no blanks.
bool parseIndex(const std::string& text, int64_t limit, int64_t* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return *value < limit;
}

// The entry names below path that are whole numbers under limit; none when
// path cannot be listed (no such directory).
std::vector<int32_t> numberedEntries(Env& env, const std::string& path, int64_t limit) {
  std::vector<int32_t> numbers;
  std::vector<std::string> names;
  env.listDirectory(path, &names);
  for (const std::string& name : names) {
    int64_t n = 0;
    if (parseIndex(name, limit, &n)) {
      numbers.push_back(static_cast<int32_t>(n));
    }
  }
  return numbers;
}

// "<host>-<pid>-<random>": the host name as far as it is safe in a file
// name; the pid alone repeats across hosts, and the random part keeps a
// reused pid (a restarted container) from meeting its predecessor's name.
std::string uniqueSuffix() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    host[0] = '\0';
  }
  std::string hostPart;
  for (const char* c = host; *c != '\0'; ++c) {
    const bool plain = std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '.' || *c == '-';
    hostPart += plain ? *c : '_';
  }
  std::random_device random;
  const uint64_t nonce = (uint64_t{random()} << 32) ^ random();
  char tail[32];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(nonce));
  return (hostPart.empty() ? "host" : hostPart) + "-" + std::to_string(::getpid()) + "-" + tail;
}

}  // namespace

bool parsePartitionId(const std::string& text, PartitionId* id) {
  const size_t a = text.find('/');
  const size_t b = a == std::string::npos ? a : text.find('/', a + 1);
  if (b == std::string::npos || text.find('/', b + 1) != std::string::npos) {
    return false;
  }
  int64_t level = 0, x = 0, y = 0;
  if (!parseIndex(text.substr(0, a), kMaxPartitionLevel + 1, &level) || level < 1) {
    return false;
  }
  const int64_t side = int64_t{1} << level;
  if (!parseIndex(text.substr(a + 1, b - a - 1), side, &x) || !parseIndex(text.substr(b + 1), side, &y)) {
    return false;
  }
  *id = PartitionId{static_cast<int>(level), static_cast<int32_t>(x), static_cast<int32_t>(y)};
  return true;
}

std::string partitionName(const PartitionId& id) {
  return std::to_string(id.level) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y);
}

WorldRect partitionRect(const PartitionId& id) {
  // Powers of two and integers below 2^20 are exact in a double, and so are
  // their quotients: the same numbers the tree reaches by halving from the
  // unit square (x + w / 2, w / 2 at each level).
  const double size = std::ldexp(1.0, -id.level);
  return WorldRect{id.x * size, id.y * size, size, size};
}

std::vector<int> partitionPath(const PartitionId& id) {
  std::vector<int> slots;
  for (int bit = id.level - 1; bit >= 0; --bit) {
    const bool right = ((id.x >> bit) & 1) != 0;
    const bool down = ((id.y >> bit) & 1) != 0;
    slots.push_back((right ? 0 : 2) + (down ? 1 : 0));
  }
  return slots;
}

std::string manifestPath(const std::string& directory) { return withoutSlash(directory) + "/manifest"; }

std::string topStorePath(const std::string& directory) { return withoutSlash(directory) + "/top/"; }

std::string partitionStorePath(const std::string& directory, const PartitionId& id) {
  return withoutSlash(directory) + "/parts/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/";
}

bool readManifest(Env& env, const std::string& directory, int* level, bool* damaged, PartitionedMap* map) {
  *damaged = false;
  const std::string path = manifestPath(directory);
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kUserFile);
  if (!file) {
    return false;
  }
  char text[64] = {};
  const int64_t got = file->readAt(0, text, sizeof text - 1);
  file->close();
  const size_t start = sizeof kManifestStart - 1;
  int64_t k = 0;
  std::string body(text, got > 0 ? static_cast<size_t>(got) : 0);
  const size_t firstEnd = body.find('\n', start);
  const bool heights = firstEnd != std::string::npos && body.compare(firstEnd + 1, std::string::npos, kHeightsLine) == 0;
  if (heights) {
    body.resize(firstEnd + 1);
  }
  if (body.compare(0, start, kManifestStart) != 0 || body.empty() || body.back() != '\n' ||
      !parseIndex(body.substr(start, body.size() - start - 1), kMaxPartitionLevel + 1, &k) || k < 1) {
    reportError("not a partitioned store manifest", path, "expected \"maptree partitioned store\" and a level");
    *damaged = true;
    return false;
  }
  *level = static_cast<int>(k);
  if (map != nullptr) {
    *map = heights ? PartitionedMap::kHeights : PartitionedMap::kTexture;
  }
  return true;
}

bool ensurePartitionedStore(Env& env, const std::string& directory, int level, PartitionedMap map) {
  int present = 0;
  bool damaged = false;
  PartitionedMap held = PartitionedMap::kTexture;
  // A manifest is written only after the directory's creation was synced,
  // so finding one proves the directory durable.
  if (readManifest(env, directory, &present, &damaged, &held)) {
    if (present != level) {
      reportError("Cannot use partitioned store", manifestPath(directory),
                  "it is partitioned at level " + std::to_string(present) + ", not " + std::to_string(level));
      return false;
    }
    if (held != map) {
      reportError("Cannot use partitioned store", manifestPath(directory),
                  std::string("it holds ") + mapName(held) + ", not " + mapName(map));
      return false;
    }
    return true;
  }
  if (damaged || !createDurableDirectory(env, directory, ExistingDirectory::kAccept, true)) {
    return false;
  }
  const std::string path = manifestPath(directory);
  const std::string temporary = path + ".tmp-" + uniqueSuffix();
  const std::string text =
      kManifestStart + std::to_string(level) + "\n" + (map == PartitionedMap::kHeights ? kHeightsLine : "");
  std::unique_ptr<EnvFile> file =
      env.openFile(temporary, OpenMode::kReplace, 0644, PathKind::kUserFile);
  if (!file || file->writeAt(0, text.data(), text.size()) != static_cast<int64_t>(text.size()) || !file->sync() ||
      !file->close() || !env.renameFile(temporary, path) || !env.syncDirectory(withoutSlash(directory))) {
    reportSystemError("Cannot write manifest", path);
    return false;
  }
  // Two first runs may race: the one renamed last wins, and both wrote the
  // same text unless the levels differ, which the check below sees.
  return readManifest(env, directory, &present, &damaged, &held) && present == level && held == map;
}

std::vector<PartitionId> listPartitions(Env& env, const std::string& directory, int level) {
  std::vector<PartitionId> ids;
  const int64_t side = int64_t{1} << level;
  const std::string parts = withoutSlash(directory) + "/parts/";
  for (const int32_t x : numberedEntries(env, parts, side)) {
    for (const int32_t y : numberedEntries(env, parts + std::to_string(x), side)) {
      PartitionId id{level, x, y};
      // Whatever has the index file's name makes it a partition: one that
      // cannot be opened is then reported, not left out of the top unseen.
      if (env.pathType(partitionStorePath(directory, id) + kIndexFileName) != PathType::kMissing) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end(),
            [](const PartitionId& a, const PartitionId& b) { return partitionPath(a) < partitionPath(b); });
  return ids;
}

bool removeTree(Env& env, const std::string& path) {
  const std::string top = withoutSlash(path);
  switch (env.pathType(top)) {
    case PathType::kMissing:
      return true;
    case PathType::kError:
      return false;
    case PathType::kDirectory:
      break;
    default:
      return env.removeFile(top);
  }
  std::vector<std::string> names;
  if (!env.listDirectory(top, &names)) {
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    ok = removeTree(env, top + "/" + name) && ok;
  }
  return ok && env.removeDirectory(top);
}

bool replaceDirectory(Env& env, const std::string& built, const std::string& target, bool durable) {
  const std::string from = withoutSlash(built);
  const std::string to = withoutSlash(target);
  const std::string parent = parentDirectory(to);
  MAPTREE_CHECK(parentDirectory(from) == parent, "parentDirectory(from)==parentDirectory(to)");
  if (!createDurableDirectory(env, parent, ExistingDirectory::kAccept, durable)) {
    return false;
  }
  const PathType there = env.pathType(to);
  if (there == PathType::kError) {
    reportSystemError("Cannot put the new directory in place", to);
    return false;
  }
  const bool present = there != PathType::kMissing;
  if (present ? !env.exchangePaths(from, to) : !env.renameFile(from, to)) {
    reportSystemError("Cannot put the new directory in place", to);
    return false;
  }
  // The old tree stays whole until the exchange is on disk: removals may
  // reach the disk before a name change in another directory that came
  // first, and a cut then would find the old directory, emptied, in place.
  // A failed sync keeps it too; the next build beside target removes it.
  if (durable && !env.syncDirectory(parent)) {
    reportSystemError("Cannot sync directory", parent);
    return false;
  }
  if (present && !removeTree(env, from)) {
    reportSystemError("Cannot remove the replaced directory", from);
    return false;
  }
  return true;
}

bool syncBuildDirectory(Env& env, const std::string& dir) {
  const std::string path = withoutSlash(dir);
  std::vector<std::string> names;
  if (!env.listDirectory(path, &names)) {
    reportSystemError("Cannot read directory", path);
    return false;
  }
  std::sort(names.begin(), names.end());
  // The syncs are waits on the disk, not work: more of them than cores.
  // The store's files are few hundred to some tens of thousands; each is
  // opened, synced and closed by the worker that takes it, so that no more
  // than kSyncWorkers are open at once.
  constexpr size_t kSyncWorkers = 32;
  std::vector<int> errors(names.size(), 0);
  TaskPool syncers(static_cast<int>(std::min(kSyncWorkers, std::max<size_t>(names.size(), 1)) - 1));
  forEachIndex(syncers, names.size(), [&](size_t i) {
    const std::unique_ptr<EnvFile> file =
        env.openFile(path + "/" + names[i], OpenMode::kRead, 0, PathKind::kStoreFile);
    if (!file || !file->sync()) {
      errors[i] = errno != 0 ? errno : EIO;
    }
  });
  for (size_t i = 0; i < names.size(); ++i) {
    if (errors[i] != 0) {
      errno = errors[i];
      reportSystemError("Cannot sync file", path + "/" + names[i]);
      return false;
    }
  }
  if (!env.syncDirectory(path)) {
    reportSystemError("Cannot sync directory", path);
    return false;
  }
  return true;
}

bool retireDirectory(Env& env, const std::string& target, const std::string& aside, bool durable) {
  const std::string from = withoutSlash(target);
  const std::string to = withoutSlash(aside);
  const std::string parent = parentDirectory(from);
  MAPTREE_CHECK(parentDirectory(to) == parent, "parentDirectory(aside)==parentDirectory(target)");
  const PathType there = env.pathType(from);
  if (there == PathType::kMissing) {
    return true;
  }
  if (there == PathType::kError || !env.renameFile(from, to)) {
    reportSystemError("Cannot remove directory", from);
    return false;
  }
  if (durable && !env.syncDirectory(parent)) {
    reportSystemError("Cannot sync directory", parent);
    return false;
  }
  if (!removeTree(env, to)) {
    reportSystemError("Cannot remove directory", to);
    return false;
  }
  return true;
}

std::unique_ptr<FileLock> lockBuild(Env& env, const std::string& target, LockMode mode) {
  const std::string path = withoutSlash(target) + ".lock";
  std::unique_ptr<FileLock> lock = env.lockFile(path, mode, true);
  if (!lock) {
    reportSystemError("cannot lock", path);
  }
  return lock;
}

std::string freshBuildPath(Env& env, const std::string& target) {
  const std::string base = withoutSlash(target);
  const std::string parent = parentDirectory(base);
  const std::string leaf = base.substr(base.rfind('/') + 1) + ".build-";
  std::vector<std::string> names;
  env.listDirectory(parent, &names);
  for (const std::string& name : names) {
    if (name.compare(0, leaf.size(), leaf) == 0) {
      removeTree(env, parent + "/" + name);
    }
  }
  return base + ".build-" + uniqueSuffix();
}

namespace {

const char kFenceStart[] = "maptree build fence ";

std::string fencePath(const std::string& target) { return withoutSlash(target) + ".fence"; }

}  // namespace

bool readBuildFence(Env& env, const std::string& target, uint64_t* generation) {
  *generation = 0;
  const std::string path = fencePath(target);
  if (env.pathType(path) == PathType::kMissing) {
    return true;
  }
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kUserFile);
  if (!file) {
    reportSystemError("Cannot read build fence", path);
    return false;
  }
  char bytes[64];
  const int64_t got = file->readAt(0, bytes, sizeof bytes);
  if (got < 0) {
    reportSystemError("Cannot read build fence", path);
    return false;
  }
  const std::string text(bytes, static_cast<size_t>(got));
  const size_t start = sizeof kFenceStart - 1;
  const size_t end = text.find('\n');
  int64_t value = 0;
  if (text.compare(0, start, kFenceStart) != 0 || end == std::string::npos || end + 1 != text.size() ||
      !parseIndex(text.substr(start, end - start), INT64_MAX, &value)) {
    reportError("Cannot read build fence", path, "not a build fence");
    return false;
  }
  *generation = static_cast<uint64_t>(value);
  return true;
}

namespace {

// What the record beside target says of a build of generation (not 0);
// *recorded receives the generation recorded there.
FenceClaim compareBuildFence(Env& env, const std::string& target, uint64_t generation, uint64_t* recorded) {
  if (!readBuildFence(env, target, recorded)) {
    return FenceClaim::kFailed;
  }
  if (*recorded > generation) {
    reportError("Build dropped", withoutSlash(target),
                "a later run (fence " + std::to_string(*recorded) + ") owns it; this one has fence " +
                    std::to_string(generation));
    return FenceClaim::kSuperseded;
  }
  return FenceClaim::kCurrent;
}

}  // namespace

FenceClaim claimBuildFence(Env& env, const std::string& target, uint64_t generation, bool durable) {
  if (generation == 0) {
    return FenceClaim::kCurrent;
  }
  uint64_t recorded = 0;
  const FenceClaim verdict = compareBuildFence(env, target, generation, &recorded);
  if (verdict != FenceClaim::kCurrent || recorded == generation) {
    return verdict;
  }
  // Replaced whole, never rewritten in place: a cut in the middle of an
  // in-place write could leave no generation, which would let any late
  // build through.
  const std::string path = fencePath(target);
  const std::string temporary = path + ".tmp-" + uniqueSuffix();
  const std::string text = kFenceStart + std::to_string(generation) + "\n";
  std::unique_ptr<EnvFile> file = env.openFile(temporary, OpenMode::kReplace, 0644, PathKind::kUserFile);
  const bool written = file && file->writeAt(0, text.data(), text.size()) == static_cast<int64_t>(text.size()) &&
                       (!durable || file->sync()) && file->close();
  if (!written || !env.renameFile(temporary, path) ||
      (durable && !env.syncDirectory(parentDirectory(path)))) {
    reportSystemError("Cannot record build fence", path);
    env.removeFile(temporary);
    return FenceClaim::kFailed;
  }
  return FenceClaim::kCurrent;
}

FenceClaim checkBuildFence(Env& env, const std::string& target, uint64_t generation) {
  uint64_t recorded = 0;
  return generation == 0 ? FenceClaim::kCurrent : compareBuildFence(env, target, generation, &recorded);
}

}  // namespace maptree
