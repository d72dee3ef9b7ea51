// A test Env over another one: it can fail any operation on demand, records
// every operation it passes on, and can tell which files a power cut at any
// recorded moment would leave behind, by replaying the record against what
// had been synced. Tests use it through the same seam the store uses.
//
// The model of a power cut: a file's bytes are durable once the file was
// synced; a name created, renamed, exchanged or removed in a directory is
// durable once that directory was synced; a directory created is there after
// a cut only when its name in the parent is durable, and everything in one
// that is not there is lost with it. Everything else may be lost, and the
// file system may keep any mix; three extremes are built: everything
// unsynced lost; every name change kept while unsynced bytes are lost (a
// rename that reached the disk before the data it names, as delayed
// allocation can do); and every removal kept while the other unsynced name
// changes are lost (a deletion that reached the disk before a rename or
// exchange in another directory that came first).
#ifndef MAPTREE_BASE_FAULTINJECTIONENV_H
#define MAPTREE_BASE_FAULTINJECTIONENV_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace maptree {

struct EnvOperation {
  enum Kind {
    kOpen, kRead, kWrite, kSize, kSync, kClose, kRename, kRemove, kFileSize, kSyncDir, kCreateDir, kLock,
    kRemoveDir, kExchange, kPathType, kList,
  };
  EnvOperation(Kind kind, std::string path) : kind(kind), path(std::move(path)) {}
  Kind kind;
  std::string path;   // the file or directory (for a file operation: the path it was opened by)
  std::string other;  // the new name of a rename, the other path of an exchange
  // Of an open; of a lock, how its file is opened: kRead for a shared
  // lock, kReadWrite for an exclusive one.
  OpenMode mode = OpenMode::kRead;
  int64_t offset = 0;               // of a read or write
  std::vector<uint8_t> data;        // the bytes of a write
  int64_t file = -1;                // the file an operation on an open file concerns (numbered per open)
  bool done = true;                 // false when it failed (by a fault or in the wrapped env)
};

// True for the operations that change what is on disk.
bool isMutation(EnvOperation::Kind kind);

enum class PowerCut {
  kLoseUnsynced,  // only synced names and synced bytes survive
  kKeepNames,     // every name change survives; only synced bytes do
  kKeepRemovals,  // synced names, and every removal; only synced bytes
};

// What a power cut leaves below the recorded directory, by paths relative
// to it ("index.dat", "parts/3/2/5"). A directory's parents come before it
// in the set's order.
struct DiskTree {
  std::set<std::string> directories;
  std::map<std::string, std::vector<uint8_t>> files;
};

class FaultInjectionEnv final : public Env {
 public:
  // Called before each operation is passed on (and after it is recorded);
  // a nonzero result fails the operation with that errno and it is not
  // passed on. It may also end the process (a simulated kill).
  using Fault = std::function<int(const EnvOperation&)>;

  // target is borrowed and must outlive this env.
  explicit FaultInjectionEnv(Env& target);

  // Any thread; operations under way on other threads meet the fault before
  // or after the change.
  void setFault(Fault fault) {
    std::lock_guard<std::mutex> hold(mutex);
    this->fault = std::move(fault);
  }
  // With true, lockFile grants every lock at once without taking it: runs
  // that share a store then overlap as if there were no locking.
  void setLocksIgnored(bool ignored) { locksIgnored = ignored; }

  // Every operation passed on or failed since construction, in order.
  const std::vector<EnvOperation>& operations() const { return record; }
  // The number of recorded operations that change the disk.
  size_t mutationCount() const;

  // Takes the regular files and directories below dir (read through the
  // wrapped env; links and other entries left out) as the durable state
  // from which power cuts are replayed, and forgets earlier records. dir
  // itself is taken to be durable. Call before the operations to be
  // examined; the paths they use must start with dir as given here (runs
  // of "/" and a trailing "/" aside).
  void startRecording(const std::string& dir);

  // The files directly in the recorded directory that a power cut right
  // after the first count recorded mutations would leave, by name.
  std::map<std::string, std::vector<uint8_t>> filesAfterPowerCut(size_t count, PowerCut cut) const;
  // Everything below the recorded directory that such a cut would leave.
  DiskTree treeAfterPowerCut(size_t count, PowerCut cut) const;

  std::unique_ptr<EnvFile> openFile(const std::string& path, OpenMode mode, mode_t permissions,
                                    PathKind kind) override;
  bool renameFile(const std::string& from, const std::string& to) override;
  bool removeFile(const std::string& path) override;
  int64_t fileSize(const std::string& path) override;
  bool syncDirectory(const std::string& path) override;
  bool createDirectory(const std::string& path, mode_t permissions) override;
  std::unique_ptr<FileLock> lockFile(const std::string& path, LockMode mode, bool wait) override;
  bool removeDirectory(const std::string& path) override;
  bool exchangePaths(const std::string& a, const std::string& b) override;
  PathType pathType(const std::string& path) override;
  bool listDirectory(const std::string& path, std::vector<std::string>* names) override;

  // Records op and asks the fault: its place in the record, or -1 (errno
  // set) when it is to fail. Used by the files this env opens.
  int64_t admit(EnvOperation op);
  // Marks the operation at that place as failed in the wrapped env; returns
  // false so that callers can write `return markFailed(at)`.
  bool markFailed(int64_t at);

 private:
  Env& target;
  std::mutex mutex;  // guards the record and the fault: the env is used from several threads
  Fault fault;
  bool locksIgnored = false;
  std::vector<EnvOperation> record;
  std::atomic<int64_t> nextFile{0};
  std::string recordedDir;
  DiskTree initialTree;
};

}  // namespace maptree

#endif
