#include "base/faultInjectionEnv.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

std::string parentOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    op.data.assign(bytes, bytes + size);
    const int64_t at = env.admit(std::move(op));
    if (at < 0) {
      return -1;
    }
    const int64_t written = file->writeAt(offset, data, size);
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
    return at >= 0 && (file->sync() || env.markFailed(at));
  }

  bool close() override {
    if (closed) {
      return true;
    }
    closed = true;
    EnvOperation op{EnvOperation::kClose, path};
    op.file = id;
    const bool admitted = env.admit(std::move(op)) >= 0;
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

// The file system as the replay sees it: names pointing at files, each name
// and each file's bytes in a current and a durable version.
struct Replay {
  using Bytes = std::vector<uint8_t>;
  std::map<std::string, int64_t> names, durableNames;
  std::map<int64_t, Bytes> bytes, durableBytes;
  std::map<int64_t, int64_t> openFiles;  // EnvOperation::file -> file number
  int64_t nextFile = 0;

  void apply(const EnvOperation& op, const std::string& dir) {
    if (!op.done) {
      return;
    }
    const std::string path = normalise(op.path);
    const bool inside = parentOf(path) == dir;
    switch (op.kind) {
      case EnvOperation::kOpen: {
        if (!inside) {
          return;
        }
        auto named = names.find(path);
        if (named == names.end()) {
          if (op.mode == OpenMode::kRead) {
            return;
          }
          named = names.emplace(path, nextFile).first;
          bytes[nextFile];
          durableBytes[nextFile];
          ++nextFile;
        } else if (op.mode == OpenMode::kReplace) {
          bytes[named->second].clear();
        }
        openFiles[op.file] = named->second;
        return;
      }
      case EnvOperation::kWrite: {
        const auto open = openFiles.find(op.file);
        if (open == openFiles.end()) {
          return;
        }
        Bytes& data = bytes[open->second];
        const size_t end = static_cast<size_t>(op.offset) + op.data.size();
        if (data.size() < end) {
          data.resize(end, 0);
        }
        std::copy(op.data.begin(), op.data.end(), data.begin() + op.offset);
        return;
      }
      case EnvOperation::kSync: {
        const auto open = openFiles.find(op.file);
        if (open != openFiles.end()) {
          durableBytes[open->second] = bytes[open->second];
        }
        return;
      }
      case EnvOperation::kRename: {
        const std::string to = normalise(op.other);
        const auto from = names.find(path);
        if (!inside || from == names.end() || parentOf(to) != dir) {
          return;
        }
        const int64_t file = from->second;
        names.erase(from);
        names[to] = file;
        return;
      }
      case EnvOperation::kRemove:
        names.erase(path);
        return;
      case EnvOperation::kSyncDir:
        if (path == dir) {
          durableNames = names;
        }
        return;
      default:
        return;
    }
  }
};

}  // namespace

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

size_t FaultInjectionEnv::mutationCount() const {
  return static_cast<size_t>(
      std::count_if(record.begin(), record.end(), [](const EnvOperation& op) { return isMutation(op.kind); }));
}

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
  const int saved = errno;
  std::lock_guard<std::mutex> hold(mutex);
  record[static_cast<size_t>(at)].done = false;
  errno = saved;
  return false;
}

void FaultInjectionEnv::startRecording(const std::string& dir) {
  record.clear();
  recordedDir = normalise(dir);
  initialFiles.clear();
  DIR* listing = ::opendir(recordedDir.c_str());
  if (listing == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat status;
    const std::string path = recordedDir + "/" + name;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    std::vector<uint8_t>& bytes = initialFiles[name];
    std::unique_ptr<EnvFile> file = target.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
    if (file) {
      bytes.resize(static_cast<size_t>(std::max<int64_t>(file->size(), 0)));
      file->readAt(0, bytes.data(), bytes.size());
    }
  }
  ::closedir(listing);
}

std::map<std::string, std::vector<uint8_t>> FaultInjectionEnv::filesAfterPowerCut(size_t count, PowerCut cut) const {
  Replay replay;
  for (const auto& [name, bytes] : initialFiles) {
    const int64_t file = replay.nextFile++;
    replay.names[recordedDir + "/" + name] = file;
    replay.bytes[file] = bytes;
    replay.durableBytes[file] = bytes;
  }
  replay.durableNames = replay.names;
  size_t mutations = 0;
  for (const EnvOperation& op : record) {
    if (isMutation(op.kind)) {
      if (mutations == count) {
        break;
      }
      ++mutations;
    }
    replay.apply(op, recordedDir);
  }
  const std::map<std::string, int64_t>& names = cut == PowerCut::kLoseUnsynced ? replay.durableNames : replay.names;
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& [path, file] : names) {
    files[nameOf(path)] = replay.durableBytes[file];
  }
  return files;
}

std::unique_ptr<EnvFile> FaultInjectionEnv::openFile(const std::string& path, OpenMode mode, mode_t permissions,
                                                     PathKind kind) {
  EnvOperation op{EnvOperation::kOpen, path};
  op.mode = mode;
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
  if (locksIgnored) {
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
    return PathType::kError;
  }
  return target.pathType(path);
}

bool FaultInjectionEnv::listDirectory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (admit(EnvOperation{EnvOperation::kList, path}) < 0) {
    return false;
  }
  return target.listDirectory(path, names);
}

}  // namespace maptree
