/*
 * Keeps a map that is split into 2^level by 2^level square partitions, each with its own store
 * under parts/x/y, beside one top store. A small text manifest records the level, which
 * ensurePartitionedStore writes once and checks on later runs; the partition paths leave the level
 * out and rely on it. A replacement store is built beside its target under a name from
 * freshBuildPath and swapped in by replaceDirectory.
 */
#include "map/partitionedStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/report.h"

namespace maptree {
namespace {

// Shared by the writer and the reader of the manifest. What follows it is the level in decimal and
// one newline.
constexpr char kManifestStart[] = "maptree partitioned store\nlevel ";

std::string withoutSlash(std::string path) {
  // The size check keeps the root directory "/" from becoming an empty path.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

std::string parentOf(const std::string& path) {
  const std::string p = withoutSlash(path);
  const size_t slash = p.rfind('/');
  // "a/b/" gives "a", "/a" gives "/" and a bare "a" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// A whole decimal number in [0, limit), no sign, no blanks.
bool parseIndex(const std::string& text, int64_t limit, int64_t* value) {
  // Ten digits at most keep strtoll far from overflow, so the limit can be checked after the
  // conversion.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return *value < limit;
}

bool makeDirectory(const std::string& path) {
  // An existing entry counts as success, so repeated runs and two processes creating the same
  // directory both get through.
  if (posixEnv().createDirectory(path, 0777) || errno == EEXIST) {
    return true;
  }
  reportSystemError("Cannot create directory", path);
  return false;
}

// The directory names below path that are whole numbers under limit.
std::vector<int32_t> numberedEntries(const std::string& path, int64_t limit) {
  std::vector<int32_t> numbers;
  DIR* dir = ::opendir(path.c_str());
  // A directory that cannot be opened counts as empty, so a store without any parts yet lists no
  // partitions.
  if (dir == nullptr) {
    return numbers;
  }
  while (const dirent* entry = ::readdir(dir)) {
    int64_t n = 0;
    // This also turns away ".", ".." and build directories such as "7.build-123".
    if (parseIndex(entry->d_name, limit, &n)) {
      numbers.push_back(static_cast<int32_t>(n));
    }
  }
  ::closedir(dir);
  return numbers;
}

// Callback for nftw. remove deletes files and empty directories alike, and a nonzero result stops
// the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

// Reads "level/x/y" with exactly two slashes. "2/3/1" is accepted, while "2/4/0" is refused
// because level 2 has only columns 0 to 3. The id is written only on success.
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
  // Computed only after the level has passed its check, which bounds the shift.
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
  // For 2/3/1 the size is 0.25 and the rectangle starts at (0.75, 0.25).
  return WorldRect{id.x * size, id.y * size, size, size};
}

std::vector<int> partitionPath(const PartitionId& id) {
  std::vector<int> slots;
  // The highest bit chooses the child of the root, so the slots run from the root downwards. For
  // 2/3/1, x is 11 and y is 01 in binary: right and up gives slot 0, then right and down gives
  // slot 1.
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
  // listPartitions appends a file name directly, so the trailing slash must stay.
  return withoutSlash(directory) + "/parts/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/";
}

bool readManifest(const std::string& directory, int* level, bool* damaged) {
  *damaged = false;
  const std::string path = manifestPath(directory);
  std::unique_ptr<EnvFile> file = posixEnv().openFile(path, OpenMode::kRead, 0, PathKind::kUserFile);
  // A manifest that cannot be opened returns false with damaged still false, which lets
  // ensurePartitionedStore create one. Wrong contents set damaged instead.
  if (!file) {
    return false;
  }
  char text[64] = {};
  const int64_t got = file->readAt(0, text, sizeof text - 1);
  file->close();
  const size_t start = sizeof kManifestStart - 1;
  int64_t k = 0;
  // A failed read gives an empty body, which the next check treats as damaged.
  const std::string body(text, got > 0 ? static_cast<size_t>(got) : 0);
  // The prefix ends in a blank, so a body that matches it and ends in a newline is longer than the
  // prefix, and the length passed to substr cannot go below zero.
  if (body.compare(0, start, kManifestStart) != 0 || body.empty() || body.back() != '\n' ||
      !parseIndex(body.substr(start, body.size() - start - 1), kMaxPartitionLevel + 1, &k) || k < 1) {
    reportError("not a partitioned store manifest", path, "expected \"maptree partitioned store\" and a level");
    *damaged = true;
    return false;
  }
  *level = static_cast<int>(k);
  return true;
}

bool ensurePartitionedStore(const std::string& directory, int level) {
  int present = 0;
  bool damaged = false;
  if (readManifest(directory, &present, &damaged)) {
    // The level cannot change once written, because the same x and y would then name another part
    // of the map.
    if (present != level) {
      reportError("Cannot use partitioned store", manifestPath(directory),
                  "it is partitioned at level " + std::to_string(present) + ", not " + std::to_string(level));
      return false;
    }
    return true;
  }
  // A damaged manifest is never overwritten, since the level of the partitions already there would
  // be lost.
  if (damaged || !makeDirectory(withoutSlash(directory))) {
    return false;
  }
  const std::string path = manifestPath(directory);
  // The process id keeps two processes from writing into the same temporary file.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const std::string text = kManifestStart + std::to_string(level) + "\n";
  Env& env = posixEnv();
  std::unique_ptr<EnvFile> file =
      env.openFile(temporary, OpenMode::kReplace, 0644, PathKind::kUserFile);
  // The order matters: the text is written, synced and closed before the rename gives it its final
  // name, and the directory is synced last so that the name lasts too. The first failure stops the
  // chain.
  if (!file || file->writeAt(0, text.data(), text.size()) != static_cast<int64_t>(text.size()) || !file->sync() ||
      !file->close() || !env.renameFile(temporary, path) || !env.syncDirectory(withoutSlash(directory))) {
    reportSystemError("Cannot write manifest", path);
    return false;
  }
  // Two first runs may race: the one renamed last wins, and both wrote the
  // same text unless the levels differ, which the check below sees.
  return readManifest(directory, &present, &damaged) && present == level;
}

std::vector<PartitionId> listPartitions(const std::string& directory, int level) {
  std::vector<PartitionId> ids;
  const int64_t side = int64_t{1} << level;
  const std::string parts = withoutSlash(directory) + "/parts/";
  for (const int32_t x : numberedEntries(parts, side)) {
    for (const int32_t y : numberedEntries(parts + std::to_string(x), side)) {
      PartitionId id{level, x, y};
      struct stat st;
      // A partition counts only when its store has an index file; a bare directory is passed over.
      if (::stat((partitionStorePath(directory, id) + "index.dat").c_str(), &st) == 0) {
        ids.push_back(id);
      }
    }
  }
  // Sorts in the order of a depth-first walk of the tree, not by x and y. At level 1 that is (1,
  // 0), (1, 1), (0, 0), (0, 1).
  std::sort(ids.begin(), ids.end(),
            [](const PartitionId& a, const PartitionId& b) { return partitionPath(a) < partitionPath(b); });
  return ids;
}

bool removeTree(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, not at what it points to. A path that is already gone
  // counts as removed.
  if (::lstat(withoutSlash(path).c_str(), &st) != 0) {
    return errno == ENOENT;
  }
  // FTW_DEPTH visits the contents before their directory, which must be empty to be removed, and
  // FTW_PHYS keeps the walk from following links out of the tree.
  return ::nftw(withoutSlash(path).c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool replaceDirectory(const std::string& built, const std::string& target, bool durable) {
  const std::string from = withoutSlash(built);
  const std::string to = withoutSlash(target);
  if (!makeDirectory(parentOf(to))) {
    return false;
  }
  struct stat st;
  const bool present = ::lstat(to.c_str(), &st) == 0;
  // With a directory in place, the two are exchanged in one step, so the
  // target is never missing; the old one, now at `from`, goes afterwards.
  if (present ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0
              : ::rename(from.c_str(), to.c_str()) != 0) {
    reportSystemError("Cannot put the new directory in place", to);
    return false;
  }
  // From here on the new directory is in place, even if a later step makes the result false.
  if (present && !removeTree(from)) {
    reportSystemError("Cannot remove the replaced directory", from);
    return false;
  }
  if (durable && !posixEnv().syncDirectory(parentOf(to))) {
    reportSystemError("Cannot sync directory", parentOf(to));
    return false;
  }
  return true;
}

std::string freshBuildPath(const std::string& target) {
  const std::string base = withoutSlash(target);
  const std::string parent = parentOf(base);
  // A path without a slash works too: npos + 1 wraps to 0, so the whole name is taken.
  const std::string leaf = base.substr(base.rfind('/') + 1) + ".build-";
  if (DIR* dir = ::opendir(parent.c_str())) {
    // Names are gathered first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, leaf.c_str(), leaf.size()) == 0) {
        stale.push_back(parent + "/" + entry->d_name);
      }
    }
    ::closedir(dir);
    // Leftovers of any process match the prefix, a build still running included, so only one build
    // per target may be under way.
    for (const std::string& s : stale) {
      removeTree(s);
    }
  }
  return base + ".build-" + std::to_string(::getpid());
}

}  // namespace maptree
