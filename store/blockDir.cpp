#include "store/blockDir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "base/check.h"
#include "base/report.h"
#include "format/storeFiles.h"

namespace maptree {

std::unique_ptr<FileLock> lockStore(Env& env, const std::string& path, bool writer, Status* why) {
  const std::string lockPath = lockFilePath(path);
  const LockMode mode = writer ? LockMode::kExclusive : LockMode::kShared;
  std::unique_ptr<FileLock> lock = env.lockFile(lockPath, mode, false);
  if (!lock && !writer && errno == EROFS) {
    // The lock file is missing and cannot be made, since the file system
    // is read-only (an existing one opens for a shared lock even there).
    // No run can write to this store, so there is nobody to exclude: the
    // reader reads without a lock. A writer never gets here: it cannot
    // take its lock on such a file system at all.
    return std::make_unique<FileLock>();
  }
  if (!lock && errno == EWOULDBLOCK) {
    std::fflush(stdout);
    std::fprintf(stderr, "Waiting for another run to finish with the store %s\n", path.c_str());
    std::fflush(stderr);
    lock = env.lockFile(lockPath, mode, true);
  }
  if (!lock) {
    *why = Status::fromErrno(lockPath, errno);
  }
  return lock;
}

bool removeStaleTemporaries(Env& env, const std::string& path, size_t* removed) {
  std::vector<std::string> names;
  bool ok = env.listDirectory(path, &names);
  const std::string own = std::to_string(::getpid());
  size_t count = 0;
  for (const std::string& name : names) {
    const std::string owner = temporaryOwner(name);
    if (owner.empty() || owner == own) {
      continue;
    }
    // A directory of such a name is no temporary (no run makes one) and
    // does not keep the mark; tilecheck reports it.
    if (env.removeFile(path + "/" + name)) {
      ++count;
    } else if (errno != ENOENT && errno != EISDIR) {
      ok = false;
    }
  }
  // The removals are made durable before the caller clears the mark that
  // sent it here, so that a power cut cannot bring them back without it.
  if (count > 0 && !env.syncDirectory(path)) {
    ok = false;
  }
  if (removed != nullptr) {
    *removed = count;
  }
  return ok;
}

BlockDir::BlockDir(Env& fileSystem, const std::string& path, Options storeOptions)
    : env(fileSystem),
      dirPath(path),
      options(storeOptions),
      ownLock(storeOptions.heldLock != nullptr ? nullptr
                                               : lockStore(fileSystem, path, storeOptions.writer, &lockStatus)),
      lock(storeOptions.heldLock != nullptr ? storeOptions.heldLock : ownLock.get()),
      // Without the lock the index is not even read: another run may be
      // changing it.
      index(fileSystem, indexFilePath(path),
            lock == nullptr       ? IndexAccess::kClosed
            : storeOptions.writer ? IndexAccess::kReadWrite
                                  : IndexAccess::kReadOnly,
            log()),
      ownMark(std::to_string(::getpid())),
      temporaryPrefix(temporarySuffix(ownMark)) {
  if (lock == nullptr) {
    const int lockError = lockStatus.errorNumber();
    if (lockError == ENOENT || lockError == ENOTDIR) {
      // No directory to lock in: said as opening the index there says it.
      opened = BlockIndex::cannotOpen(indexFilePath(path), lockError, log());
    } else {
      opened = lockStatus.withContext("cannot lock store");
    }
    return;
  }
  opened = index.openStatus();
  if (isWritable()) {
    openMark();
  }
}

void BlockDir::openMark() {
  // Listing the directory costs about 0.45 s on a store of a million
  // blocks, some 6,000 times the loading of its index and a third of a
  // whole 8192^2 ingest (bench/storeBench.cpp), so it is done only where a
  // writer did not end cleanly: one that marked the lock file and never
  // cleared it. The mark is read and written through the lock itself:
  // another descriptor of the lock file, once closed, would release it.
  std::string text;
  if (!lock->readContent(&text)) {
    return;  // no file behind the lock: temporaries a kill leaves wait for a repair
  }
  const std::string previous = text.substr(0, text.find('\n'));
  // This process's own mark is another store of this process, open now
  // (or a dead run whose number came round again, whose temporaries then
  // wait for a repair).
  if (!previous.empty() && previous != ownMark) {
    // The old mark goes when this store closes, unless a temporary stayed.
    markHeld = true;
    if (!removeStaleTemporaries(env, dirPath)) {
      temporaryLeft = true;
    }
  }
}

void BlockDir::markWriting() {
  writingMarked = true;
  // Synced before the first temporary is made, so that no temporary can
  // reach the disk without the mark that has it cleaned. A mark that
  // cannot be written only leaves this run's temporaries, should it be
  // killed, for a repair: it is not reported.
  if (lock->replaceContent(ownMark + "\n", options.durable)) {
    markHeld = true;
  }
}

void BlockDir::clearMark() {
  if (!markHeld || temporaryLeft) {
    return;  // nothing to clear, or the next writer has something to clean
  }
  // Not synced: a mark that a power cut brings back costs the next writer
  // one listing of the directory, nothing else.
  lock->replaceContent(std::string(), false);
}

void BlockDir::removeTemporary(const std::string& temporary) {
  if (!env.removeFile(temporary) && errno != ENOENT) {
    temporaryLeft = true;
  }
}

Status BlockDir::writeRefusal(const std::string& what) const {
  if (isWritable()) {
    return Status();
  }
  return Status::invalidArgument(what, index.isOpen() ? "the store is open for reading only" : "the store is not open")
      .withContext("block write error");
}

BlockDir::~BlockDir() {
  // Nobody is left to return a failure to.
  reportStatus(commit());
  clearMark();
}

const BlockDir::Pending* BlockDir::pendingVersion(int32_t number) {
  const auto found = newest.find(number);
  if (found != newest.end()) {
    return &pending[found->second];
  }
  if (committingNewest.count(number) != 0) {
    committerFailure = committerFailure.also(finishCommitting());
  }
  return nullptr;
}

std::string BlockDir::blockPath(int32_t number) const { return blockFilePath(dirPath, number); }

Status BlockDir::readBlock(int32_t number, uint8_t* buffer, int32_t size) {
  const std::string path = blockPath(number);
  if (const Pending* version = pendingVersion(number)) {
    if (size > 0 && version->file->readAt(0, buffer, static_cast<size_t>(size)) < 0) {
      return Status::fromErrno(version->temporary, errno).withContext("block read error");
    }
    return Status();
  }
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  if (!file || (size > 0 && file->readAt(0, buffer, static_cast<size_t>(size)) < 0)) {
    return Status::fromErrno(path, errno).withContext("block read error");
  }
  return Status();
}

Status BlockDir::writeBlock(int32_t number, const uint8_t* data, int32_t size) {
  MAPTREE_CHECK(size > 0, "size>0");
  const std::string path = blockPath(number);
  Status refusal = writeRefusal(path);
  if (!refusal.ok()) {
    return refusal;
  }
  const std::string temporary = path + temporaryPrefix + std::to_string(temporaryCount++);
  if (!writingMarked) {
    markWriting();
  }
  int64_t written = -1;
  bool ok = false;
  // Created exclusively: a name already there (left by a killed run of a
  // process with the same number, or planted) is removed, never opened.
  std::unique_ptr<EnvFile> file = env.openFile(temporary, OpenMode::kCreateNew, 0600, PathKind::kStoreFile);
  if (!file && errno == EEXIST && env.removeFile(temporary)) {
    file = env.openFile(temporary, OpenMode::kCreateNew, 0600, PathKind::kStoreFile);
  }
  if (file) {
    written = file->writeAt(0, data, static_cast<size_t>(size));
    // A failing close can mean the data never reached the file system.
    ok = written == size && (options.durable || file->close());
  }
  if (ok && options.durable) {
    newest[number] = pending.size();
    pending.push_back(Pending{number, temporary, std::move(file), size});
    const Status marked = index.setEntry(number, kIndexEntryUsed);
    // A group of this many files is worth one commit; it also bounds the
    // files held open.
    constexpr size_t kGroupFiles = 256;
    if (pending.size() < kGroupFiles) {
      return marked;
    }
    if (options.overlapCommits) {
      startCommit();
      // A failure of the group before, learnt as this one was handed over,
      // is said now rather than at the next sync, as LevelDB's background
      // error is returned by the next write.
      const Status before = std::move(committerFailure);
      committerFailure = Status();
      return before.also(marked);
    }
    return commit().also(marked);
  }
  file.reset();
  Status stored;
  if (!ok) {
    const int saved = errno;
    logf(log(), "writebytes=%li size=%li\n", static_cast<long>(written), static_cast<long>(size));
    stored = Status::fromErrno(path, saved).withContext("block write error");
    removeTemporary(temporary);
  } else if (!env.renameFile(temporary, path)) {
    stored = Status::fromErrno(path, errno).withContext("block write error");
    removeTemporary(temporary);
  }
  // The entry is set whatever happened to the write: the block is in use.
  return stored.also(index.setEntry(number, kIndexEntryUsed));
}

Status BlockDir::sync() { return commit(); }

Status BlockDir::finishCommitting() {
  if (!committer.joinable()) {
    return Status();
  }
  committer.join();
  committing.clear();
  committingNewest.clear();
  Status result = std::move(committerStatus);
  committerStatus = Status();
  return result;
}

void BlockDir::startCommit() {
  // Groups are committed one after the other: every rename of this group
  // comes after every rename of the one before.
  committerFailure = committerFailure.also(finishCommitting());
  committing.swap(pending);
  committingNewest.swap(newest);
  committer = std::thread([this] { committerStatus = commitGroup(committing); });
}

Status BlockDir::commit() {
  Status result = committerFailure.also(finishCommitting());
  committerFailure = Status();
  if (pending.empty()) {
    return result;
  }
  std::vector<Pending> group;
  group.swap(pending);
  newest.clear();
  return result.also(commitGroup(group));
}

Status BlockDir::commitGroup(std::vector<Pending>& group) {
  // 1. Every file's data, and the index that marks the blocks used. The
  // syncs run side by side: the file system then commits them together,
  // about as fast as one. They are waits on the disk, not work, so there
  // are more of them than cores: on the 8192^2 TIFF ingest 32 took the
  // cost of syncing from 44 % of the run (8 at a time) to about 20 %.
  constexpr size_t kSyncWorkers = 32;
  std::vector<char> synced(group.size(), 0);
  std::vector<int> errors(group.size(), 0);
  std::atomic<size_t> next{0};
  const auto syncFiles = [&] {
    for (size_t i = next++; i < group.size(); i = next++) {
      synced[i] = group[i].file->sync();
      errors[i] = errno;
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < std::min<size_t>(kSyncWorkers, group.size()); ++w) {
    threads.emplace_back(syncFiles);
  }
  syncFiles();
  for (std::thread& thread : threads) {
    thread.join();
  }
  Status result = index.sync();
  // 2. The renames, in the order of the writes: after a stop at any point
  // every link reaches a block that is in place. The first failure ends
  // the group, since later blocks may refer to the one that failed.
  size_t done = 0;
  for (; result.ok() && done < group.size(); ++done) {
    Pending& version = group[done];
    const std::string path = blockPath(version.number);
    if (!synced[done]) {
      result = Status::fromErrno(path, errors[done]).withContext("block write error");
      break;
    }
    if (!version.file->close() || !env.renameFile(version.temporary, path)) {
      result = Status::fromErrno(path, errno).withContext("block write error");
      break;
    }
  }
  for (size_t i = done; i < group.size(); ++i) {
    group[i].file.reset();
    removeTemporary(group[i].temporary);
  }
  // 3. The names.
  if (done > 0 && !env.syncDirectory(dirPath)) {
    result = result.also(Status::fromErrno(dirPath, errno).withContext("block write error"));
  }
  return result;
}

int64_t BlockDir::blockFileLength(int32_t number) {
  if (const Pending* version = pendingVersion(number)) {
    return version->size;
  }
  const int64_t size = env.fileSize(blockPath(number));
  if (size >= 0) {
    return size;
  }
  return errno == ENOENT || errno == ENOTDIR ? kNoBlockFile : kNotABlockFile;
}

// A reader's refused writes are reported, not broken checks: the tree and
// map code above write in passing (a missing root, a tile's first header)
// and ask isWritable() first, but a path that forgets to must end in a
// reported failure and an untouched store, not in the end of a long run.
int32_t BlockDir::allocateBlock() {
  Status why = writeRefusal(dirPath);
  const int32_t number = why.ok() ? index.findFree(&why) : -1;
  reportStatus(why);
  return number;
}

int32_t BlockDir::reserveBlock() {
  Status why = writeRefusal(dirPath);
  const int32_t number = why.ok() ? index.findFree(&why) : -1;
  reportStatus(why);
  if (number >= 0) {
    index.reserve(number);
  }
  return number;
}

void BlockDir::releaseBlock(int32_t number) { index.release(number); }

void BlockDir::freeBlock(int32_t number) {
  const Status refusal = writeRefusal(blockPath(number));
  reportStatus(refusal.ok() ? index.setEntry(number, kIndexEntryFree) : refusal);
}

bool BlockDir::isBlockFree(int32_t number) { return index.isFree(number); }

bool BlockDir::isBlockUsed(int32_t number) { return index.isUsed(number); }

bool BlockDir::blockExists(int32_t number) {
  if (pendingVersion(number) != nullptr) {
    return true;
  }
  return env.openFile(blockPath(number), OpenMode::kRead, 0, PathKind::kStoreFile) != nullptr;
}

int32_t BlockDir::getBlockSize(int32_t number) {
  if (const Pending* version = pendingVersion(number)) {
    return version->size;
  }
  const int64_t size = env.fileSize(blockPath(number));
  // Blocks are at most 2^31 - 1 bytes long; a larger file is not a block.
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(size);
}

}  // namespace maptree
