/*
 * Operations go through admit, which appends them to a shared record and asks the fault. Those let
 * through go on to the wrapped env, and a mutation that fails there is marked as not done.
 * FaultFile does the same for an open file, under the number its open was given. A power cut is
 * worked out afterwards: treeAfterPowerCut loads the tree scanned by startRecording into a Replay,
 * applies the record up to the chosen mutation and collects what was durable by then.
 */
#include "base/faultInjectionEnv.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <utility>

namespace maptree {
namespace {

// "a//b/" and "a/b" name the same file: runs of slashes become one and a
// trailing slash goes, so that replayed names match whatever form the
// caller used.
std::string normalise(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') {
      continue;
    }
    out.push_back(c);
  }
  // The length test keeps the root: "//" has become "/" by now and must not end up empty.
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// A file of the wrapped env whose operations pass through admit first. It keeps a reference to the
// env that opened it, so it must not outlive that env. The id ties its writes and syncs to its
// open, which lets the replay follow the file after its name has changed.
class FaultFile final : public EnvFile {
 public:
  FaultFile(FaultInjectionEnv& env, std::unique_ptr<EnvFile> file, std::string path, int64_t id)
      : env(env), file(std::move(file)), path(std::move(path)), id(id) {}

  int64_t readAt(int64_t offset, void* data, size_t size) override {
    EnvOperation op{EnvOperation::kRead, path};
    op.offset = offset;
    op.file = id;
    if (env.admit(std::move(op)) < 0) {
      return -1;
    }
    return file->readAt(offset, data, size);
  }

  int64_t writeAt(int64_t offset, const void* data, size_t size) override {
    EnvOperation op{EnvOperation::kWrite, path};
    op.offset = offset;
    op.file = id;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The record needs its own copy, as the caller may reuse its buffer long before a replay reads
    // these bytes.
    op.data.assign(bytes, bytes + size);
    const int64_t at = env.admit(std::move(op));
    if (at < 0) {
      return -1;
    }
    const int64_t written = file->writeAt(offset, data, size);
    // A short write counts as failed as a whole: the replay then applies none of its bytes.
    if (written != static_cast<int64_t>(size)) {
      env.markFailed(at);
    }
    return written;
  }

  int64_t size() override {
    EnvOperation op{EnvOperation::kSize, path};
    op.file = id;
    if (env.admit(std::move(op)) < 0) {
      return -1;
    }
    return file->size();
  }

  bool sync() override {
    EnvOperation op{EnvOperation::kSync, path};
    op.file = id;
    const int64_t at = env.admit(std::move(op));
    // A refused sync stops at the first test and is not passed on. markFailed returns false, so a
    // sync that fails in the wrapped file is marked and reported in one expression.
    return at >= 0 && (file->sync() || env.markFailed(at));
  }

  bool close() override {
    if (closed) {
      return true;
    }
    // Set before the attempt, so that a close that failed is not tried or recorded a second time.
    closed = true;
    EnvOperation op{EnvOperation::kClose, path};
    op.file = id;
    const bool admitted = env.admit(std::move(op)) >= 0;
    // Closed even when the fault refused the operation, so that an injected failure does not leave
    // the wrapped file open.
    const bool ok = file->close();
    return admitted && ok;
  }

 private:
  FaultInjectionEnv& env;
  std::unique_ptr<EnvFile> file;
  const std::string path;
  const int64_t id;
  bool closed = false;
};

// The file system as the replay sees it: nodes (files and directories),
// each directory's entries and each file's bytes in a current and a durable
// version. Node 0 is the recorded directory.
class Replay {
 public:
  using Bytes = std::vector<uint8_t>;

  // dir must be normalised already, because split compares it character by character with
  // normalised paths. The node added here is number 0.
  Replay(const std::string& dir, PowerCut cut) : dir(dir), cut(cut) { nodes.emplace_back(true); }

  // Puts the tree in place as durable.
  void load(const DiskTree& tree) {
    // Directories go first, since add finds a parent only if it is there already. The set's order
    // helps: "a" sorts before "a/b".
    for (const std::string& path : tree.directories) {
      add(path, true);
    }
    for (const auto& [path, bytes] : tree.files) {
      const int64_t file = add(path, false);
      if (file >= 0) {
        nodes[static_cast<size_t>(file)].bytes = bytes;
        nodes[static_cast<size_t>(file)].durableBytes = bytes;
      }
    }
  }

  void apply(const EnvOperation& op) {
    // A failed operation counts as having changed nothing.
    if (!op.done) {
      return;
    }
    Place place;
    switch (op.kind) {
      case EnvOperation::kOpen: {
        if (!locate(op.path, &place)) {
          return;
        }
        auto& entries = node(place.dir).entries;
        auto named = entries.find(place.name);
        if (named == entries.end()) {
          if (op.mode == OpenMode::kRead) {
            return;
          }
          // The new name goes into the current entries only, so a cut loses the file until its
          // directory is synced.
          named = entries.emplace(place.name, newNode(false)).first;
        } else if (node(named->second).directory) {
          return;
        } else if (op.mode == OpenMode::kReplace) {
          // Truncation touches the current bytes only: until the next sync of the file, a cut
          // still gives back the old durable content.
          node(named->second).bytes.clear();
        }
        // Keeps the node rather than the name, so writes after a rename or removal still reach the
        // same file.
        openFiles[op.file] = named->second;
        return;
      }
      case EnvOperation::kWrite: {
        const auto open = openFiles.find(op.file);
        if (open == openFiles.end()) {
          return;
        }
        Bytes& data = node(open->second).bytes;
        const size_t end = static_cast<size_t>(op.offset) + op.data.size();
        // A write beyond the end fills the gap with zeros: 4 bytes at offset 10 of a 6-byte file
        // make it 14 long, with bytes 6 to 9 zero. A write inside the file never shortens it.
        if (data.size() < end) {
          data.resize(end, 0);
        }
        std::copy(op.data.begin(), op.data.end(), data.begin() + op.offset);
        return;
      }
      case EnvOperation::kSync: {
        const auto open = openFiles.find(op.file);
        if (open != openFiles.end()) {
          // Takes the whole file, including what was written through another open of the same
          // node. Its name becomes durable separately, by a sync of the directory.
          node(open->second).durableBytes = node(open->second).bytes;
        }
        return;
      }
      case EnvOperation::kRename: {
        Place to;
        if (!locate(op.path, &place) || !locate(op.other, &to)) {
          return;
        }
        auto& from = node(place.dir).entries;
        const auto named = from.find(place.name);
        if (named == from.end()) {
          return;
        }
        const int64_t moved = named->second;
        // Erased before the new name is set, so that renaming a name to itself keeps the entry; in
        // the other order it would vanish.
        from.erase(named);
        // This may displace another file from the name. Its node stays in nodes, and the durable
        // entries lead to it until the directory is synced.
        node(to.dir).entries[to.name] = moved;
        return;
      }
      case EnvOperation::kExchange: {
        Place other;
        if (!locate(op.path, &place) || !locate(op.other, &other)) {
          return;
        }
        auto& a = node(place.dir).entries;
        auto& b = node(other.dir).entries;
        const auto first = a.find(place.name);
        const auto second = b.find(other.name);
        if (first != a.end() && second != b.end()) {
          // Only the node numbers change places, so a directory takes everything below it along.
          std::swap(first->second, second->second);
        }
        return;
      }
      case EnvOperation::kRemove:
      case EnvOperation::kRemoveDir:
        if (locate(op.path, &place)) {
          node(place.dir).entries.erase(place.name);
          // Otherwise the name stays in the durable entries, and a cut before the next sync of the
          // directory brings the file back.
          if (cut == PowerCut::kKeepRemovals) {
            node(place.dir).durableEntries.erase(place.name);
          }
        }
        return;
      case EnvOperation::kCreateDir:
        if (locate(op.path, &place) && node(place.dir).entries.count(place.name) == 0) {
          node(place.dir).entries[place.name] = newNode(true);
        }
        return;
      case EnvOperation::kSyncDir: {
        const int64_t synced = resolve(op.path);
        if (synced >= 0 && node(synced).directory) {
          // Makes every creation, rename and removal so far in this one directory durable
          // together. Neither the bytes of its files nor the entries of its subdirectories are
          // touched.
          node(synced).durableEntries = node(synced).entries;
        }
        return;
      }
      default:
        return;
    }
  }

  // What is left after a cut now: reached through durable entries (every
  // entry with kKeepNames), each file with its durable bytes.
  DiskTree survivors() const {
    DiskTree tree;
    collect(0, "", 0, &tree);
    return tree;
  }

 private:
  // A file uses the two byte vectors, a directory the two maps. Operations change the first of
  // each pair, and a sync copies it to the second.
  struct Node {
    explicit Node(bool directory) : directory(directory) {}
    bool directory;
    Bytes bytes, durableBytes;
    std::map<std::string, int64_t> entries, durableEntries;
  };
  // A name in a directory node.
  struct Place {
    int64_t dir = -1;
    std::string name;
  };

  Node& node(int64_t n) { return nodes[static_cast<size_t>(n)]; }

  int64_t newNode(bool directory) {
    nodes.emplace_back(directory);
    return static_cast<int64_t>(nodes.size()) - 1;
  }

  // The parts of path below the recorded directory; false for a path
  // outside it (or the directory itself, which has no parts).
  bool split(const std::string& path, std::vector<std::string>* parts) const {
    const std::string p = normalise(path);
    // The character after dir must be a slash, or "a/bc" would pass as lying below "a/b". The root
    // is exempt, as its own slash is already the separator.
    if (p.size() <= dir.size() || p.compare(0, dir.size(), dir) != 0 || (dir != "/" && p[dir.size()] != '/')) {
      return false;
    }
    parts->clear();
    std::string::size_type start = dir == "/" ? 1 : dir.size() + 1;
    while (start <= p.size()) {
      // With no further slash, npos is cut down to the length, so the last part is taken like the
      // others and the next start ends the loop.
      const std::string::size_type slash = std::min(p.find('/', start), p.size());
      const std::string part = p.substr(start, slash - start);
      if (part == "..") {
        return false;  // a way out the replay does not follow
      }
      if (!part.empty() && part != ".") {
        parts->push_back(part);
      }
      start = slash + 1;
    }
    return !parts->empty();
  }

  // The directory node a path's parent names, and its last part.
  bool locate(const std::string& path, Place* place) {
    std::vector<std::string> parts;
    if (!split(path, &parts)) {
      return false;
    }
    int64_t at = 0;
    // Follows the current entries for all parts but the last. The last need not exist, because
    // operations that create a name ask for its place too.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = node(at).entries.find(parts[i]);
      if (found == node(at).entries.end() || !node(found->second).directory) {
        return false;
      }
      at = found->second;
    }
    place->dir = at;
    place->name = parts.back();
    return true;
  }

  // The node a path names now, or -1.
  int64_t resolve(const std::string& path) {
    // split finds no parts in the recorded directory itself, so syncing it would go unnoticed
    // without this case.
    if (normalise(path) == dir) {
      return 0;
    }
    Place place;
    if (!locate(path, &place)) {
      return -1;
    }
    const auto found = node(place.dir).entries.find(place.name);
    return found == node(place.dir).entries.end() ? -1 : found->second;
  }

  // Adds a durable entry at the relative path (its parents added first).
  int64_t add(const std::string& relative, bool directory) {
    Place place;
    if (!locate(dir + "/" + relative, &place)) {
      return -1;
    }
    const int64_t added = newNode(directory);
    // Entered in both maps, since the scanned tree counts as being on disk already.
    node(place.dir).entries[place.name] = added;
    node(place.dir).durableEntries[place.name] = added;
    return added;
  }

  void collect(int64_t at, const std::string& prefix, int depth, DiskTree* tree) const {
    // An exchange of a directory with one below it could make a cycle; no
    // real tree is this deep.
    if (depth > 64) {
      return;
    }
    const Node& here = nodes[static_cast<size_t>(at)];
    // A directory is visited only through its own entry, so files synced inside one whose name was
    // not durable are lost with it, except under kKeepNames.
    for (const auto& [name, n] : cut == PowerCut::kKeepNames ? here.entries : here.durableEntries) {
      const Node& entry = nodes[static_cast<size_t>(n)];
      const std::string path = prefix + name;
      if (entry.directory) {
        tree->directories.insert(path);
        collect(n, path + "/", depth + 1, tree);
      } else {
        // Durable bytes are used under every policy: with kKeepNames, a file created and written
        // but never synced is left empty.
        tree->files[path] = entry.durableBytes;
      }
    }
  }

  const std::string dir;
  const PowerCut cut;
  std::deque<Node> nodes;  // a deque: adding a node keeps references to the others
  std::map<int64_t, int64_t> openFiles;  // EnvOperation::file -> node
};

// Reads the regular files and directories below dir (relative paths under
// prefix) through env.
void scanTree(Env& env, const std::string& dir, const std::string& prefix, DiskTree* tree) {
  std::vector<std::string> names;
  env.listDirectory(dir, &names);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // Links are not followed here, so one that points back up the tree cannot make the recursion
    // endless.
    switch (env.pathType(path)) {
      case PathType::kDirectory:
        tree->directories.insert(prefix + name);
        scanTree(env, path, prefix + name + "/", tree);
        break;
      case PathType::kRegular: {
        std::vector<uint8_t>& bytes = tree->files[prefix + name];
        std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
        if (file) {
          // A size of -1 is raised to 0 first, as the cast alone would turn it into an enormous
          // length.
          bytes.resize(static_cast<size_t>(std::max<int64_t>(file->size(), 0)));
          file->readAt(0, bytes.data(), bytes.size());
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

// Decides which records count as steps for mutationCount and treeAfterPowerCut. An open is not one
// of them, although the replay applies it.
bool isMutation(EnvOperation::Kind kind) {
  switch (kind) {
    case EnvOperation::kWrite:
    case EnvOperation::kSync:
    case EnvOperation::kRename:
    case EnvOperation::kRemove:
    case EnvOperation::kSyncDir:
    case EnvOperation::kCreateDir:
    case EnvOperation::kRemoveDir:
    case EnvOperation::kExchange:
      return true;
    default:
      return false;
  }
}

FaultInjectionEnv::FaultInjectionEnv(Env& env) : target(env) {}

// Failed mutations are counted too, which keeps the numbering in step with treeAfterPowerCut.
size_t FaultInjectionEnv::mutationCount() const {
  return static_cast<size_t>(
      std::count_if(record.begin(), record.end(), [](const EnvOperation& op) { return isMutation(op.kind); }));
}

// The operation is recorded before the fault sees it, so a refused one remains in the record. The
// fault runs with the mutex held and must not call back into this env, which would lock it again.
// The result is an index because the vector may move its elements as it grows; it holds until
// startRecording clears the record.
int64_t FaultInjectionEnv::admit(EnvOperation op) {
  std::lock_guard<std::mutex> hold(mutex);
  record.push_back(std::move(op));
  if (fault) {
    const int error = fault(record.back());
    if (error != 0) {
      record.back().done = false;
      errno = error;
      return -1;
    }
  }
  return static_cast<int64_t>(record.size()) - 1;
}

bool FaultInjectionEnv::markFailed(int64_t at) {
  // Locking may change errno, and the caller has to see the value the wrapped env left.
  const int saved = errno;
  std::lock_guard<std::mutex> hold(mutex);
  record[static_cast<size_t>(at)].done = false;
  errno = saved;
  return false;
}

// Clearing the record makes indices from admit invalid, so no operation may be under way. Numbers
// of open files are not restarted: the replay ignores writes through a file opened earlier, as its
// open is forgotten.
void FaultInjectionEnv::startRecording(const std::string& dir) {
  record.clear();
  recordedDir = normalise(dir);
  initialTree = DiskTree{};
  // Scans through the wrapped env directly, so that these reads are neither recorded nor failed by
  // the fault.
  scanTree(target, recordedDir, "", &initialTree);
}

DiskTree FaultInjectionEnv::treeAfterPowerCut(size_t count, PowerCut cut) const {
  Replay replay(recordedDir, cut);
  replay.load(initialTree);
  size_t mutations = 0;
  for (const EnvOperation& op : record) {
    if (isMutation(op.kind)) {
      // Stops at the mutation after the last one wanted, so uncounted operations in between still
      // apply: for write, open, write and a count of 1, the first write and the open are replayed.
      // A count beyond the record replays all of it.
      if (mutations == count) {
        break;
      }
      ++mutations;
    }
    replay.apply(op);
  }
  return replay.survivors();
}

std::map<std::string, std::vector<uint8_t>> FaultInjectionEnv::filesAfterPowerCut(size_t count, PowerCut cut) const {
  std::map<std::string, std::vector<uint8_t>> files;
  for (auto& [path, bytes] : treeAfterPowerCut(count, cut).files) {
    if (path.find('/') == std::string::npos) {
      files[path] = std::move(bytes);
    }
  }
  return files;
}

std::unique_ptr<EnvFile> FaultInjectionEnv::openFile(const std::string& path, OpenMode mode, mode_t permissions,
                                                     PathKind kind) {
  EnvOperation op{EnvOperation::kOpen, path};
  op.mode = mode;
  // Drawn before admission, so a failed open uses up a number as well and no two opens share one.
  op.file = nextFile++;
  const int64_t id = op.file;
  const int64_t at = admit(std::move(op));
  if (at < 0) {
    return nullptr;
  }
  std::unique_ptr<EnvFile> file = target.openFile(path, mode, permissions, kind);
  if (!file) {
    markFailed(at);  // the replay must not create the file
    return nullptr;
  }
  return std::make_unique<FaultFile>(*this, std::move(file), path, id);
}

bool FaultInjectionEnv::renameFile(const std::string& from, const std::string& to) {
  EnvOperation op{EnvOperation::kRename, from};
  op.other = to;
  const int64_t at = admit(std::move(op));
  return at >= 0 && (target.renameFile(from, to) || markFailed(at));
}

bool FaultInjectionEnv::removeFile(const std::string& path) {
  const int64_t at = admit(EnvOperation{EnvOperation::kRemove, path});
  return at >= 0 && (target.removeFile(path) || markFailed(at));
}

int64_t FaultInjectionEnv::fileSize(const std::string& path) {
  if (admit(EnvOperation{EnvOperation::kFileSize, path}) < 0) {
    return -1;
  }
  return target.fileSize(path);
}

bool FaultInjectionEnv::syncDirectory(const std::string& path) {
  const int64_t at = admit(EnvOperation{EnvOperation::kSyncDir, path});
  return at >= 0 && (target.syncDirectory(path) || markFailed(at));
}

bool FaultInjectionEnv::createDirectory(const std::string& path, mode_t permissions) {
  const int64_t at = admit(EnvOperation{EnvOperation::kCreateDir, path});
  return at >= 0 && (target.createDirectory(path, permissions) || markFailed(at));
}

std::unique_ptr<FileLock> FaultInjectionEnv::lockFile(const std::string& path, LockMode mode, bool wait) {
  EnvOperation op{EnvOperation::kLock, path};
  op.mode = mode == LockMode::kExclusive ? OpenMode::kReadWrite : OpenMode::kRead;
  if (admit(std::move(op)) < 0) {
    return nullptr;
  }
  // Tested after admit, so an ignored lock is still recorded and can still be made to fail.
  if (locksIgnored) {
    // The base class locks nothing, and its readContent and replaceContent return false.
    return std::make_unique<FileLock>();
  }
  return target.lockFile(path, mode, wait);
}

}  // namespace maptree

namespace maptree {

bool FaultInjectionEnv::removeDirectory(const std::string& path) {
  const int64_t at = admit(EnvOperation{EnvOperation::kRemoveDir, path});
  return at >= 0 && (target.removeDirectory(path) || markFailed(at));
}

bool FaultInjectionEnv::exchangePaths(const std::string& a, const std::string& b) {
  EnvOperation op{EnvOperation::kExchange, a};
  op.other = b;
  const int64_t at = admit(std::move(op));
  return at >= 0 && (target.exchangePaths(a, b) || markFailed(at));
}

PathType FaultInjectionEnv::pathType(const std::string& path) {
  if (admit(EnvOperation{EnvOperation::kPathType, path}) < 0) {
    // The fault's errno is already set, as kError requires; a refusal is thus distinct from
    // kMissing.
    return PathType::kError;
  }
  return target.pathType(path);
}

bool FaultInjectionEnv::listDirectory(const std::string& path, std::vector<std::string>* names) {
  // Cleared before admission, so that a refused listing does not leave the caller with names from
  // an earlier one.
  names->clear();
  if (admit(EnvOperation{EnvOperation::kList, path}) < 0) {
    return false;
  }
  return target.listDirectory(path, names);
}

}  // namespace maptree
