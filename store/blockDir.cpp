#include "store/blockDir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "base/check.h"
#include "base/report.h"
#include "base/taskPool.h"
#include "format/limits.h"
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

void BlockDir::markOnce() {
  if (writingMarked) {
    return;
  }
  std::lock_guard<std::mutex> hold(markMutex);
  if (!writingMarked) {
    markWriting();
  }
}

void BlockDir::markWriting() {
  // Synced before the first temporary is made, so that no temporary can
  // reach the disk without the mark that has it cleaned. A mark that
  // cannot be written only leaves this run's temporaries, should it be
  // killed, for a repair: it is not reported.
  if (lock->replaceContent(ownMark + "\n", options.durable)) {
    markHeld = true;
  }
  // Set last: a staging thread that sees it goes on to make temporaries.
  writingMarked = true;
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
  dropStaged();
  // Nobody is left to return a failure to.
  reportStatus(commit());
  clearMark();
}

const BlockDir::Pending* BlockDir::unplacedVersion(int32_t number, bool* inCommit) const {
  *inCommit = false;
  const auto found = newest.find(number);
  if (found != newest.end()) {
    return &pending[found->second];
  }
  for (auto group = committingGroups.rbegin(); group != committingGroups.rend(); ++group) {
    const auto inGroup = (*group)->newest.find(number);
    if (inGroup != (*group)->newest.end()) {
      *inCommit = true;
      return &(*group)->writes[inGroup->second];
    }
  }
  return nullptr;
}

std::string BlockDir::blockPath(int32_t number) const { return blockFilePath(dirPath, number); }

Status BlockDir::readBlock(int32_t number, uint8_t* buffer, int32_t size) {
  const std::string path = blockPath(number);
  bool inCommit = false;
  const Pending* version = unplacedVersion(number, &inCommit);
  if (version != nullptr && !inCommit) {
    if (size > 0 && version->file->readAt(0, buffer, static_cast<size_t>(size)) < 0) {
      return Status::fromErrno(version->temporary, errno).withContext("block read error");
    }
    return Status();
  }
  std::unique_ptr<EnvFile> file;
  if (version != nullptr) {
    // Being committed: the committer renames it (and closes its file) at any
    // moment, so it is read by name, where it is, without waiting for the
    // whole group. Once renamed it is the block file. Should the commit
    // fail, the read gives the new bytes or the old ones, and the failure
    // is said by the next hand-over or sync().
    file = env.openFile(version->temporary, OpenMode::kRead, 0, PathKind::kStoreFile);
    if (!file && errno != ENOENT) {
      return Status::fromErrno(version->temporary, errno).withContext("block read error");
    }
  }
  if (!file) {
    file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  }
  if (!file || (size > 0 && file->readAt(0, buffer, static_cast<size_t>(size)) < 0)) {
    return Status::fromErrno(path, errno).withContext("block read error");
  }
  return Status();
}

void BlockDir::makeTemporary(const std::string& path, Written* out) {
  out->temporary = path + temporaryPrefix + std::to_string(temporaryCount++);
  markOnce();
  // Created exclusively: a name already there (left by a killed run of a
  // process with the same number, or planted) is removed, never opened.
  out->file = env.openFile(out->temporary, OpenMode::kCreateNew, 0600, PathKind::kStoreFile);
  if (!out->file && errno == EEXIST && env.removeFile(out->temporary)) {
    out->file = env.openFile(out->temporary, OpenMode::kCreateNew, 0600, PathKind::kStoreFile);
  }
}

BlockDir::Written BlockDir::writeTemporary(const std::string& path, const uint8_t* data, int32_t size) {
  Written out;
  makeTemporary(path, &out);
  if (out.file) {
    out.written = out.file->writeAt(0, data, static_cast<size_t>(size));
    // A failing close can mean the data never reached the file system.
    out.ok = out.written == size && (options.durable || out.file->close());
  }
  out.error = out.ok ? 0 : errno;
  return out;
}

BlockDir::Written BlockDir::writeTemporary(const std::string& path, const std::vector<uint8_t>& head,
                                           const std::vector<uint8_t>& body) {
  Written out;
  makeTemporary(path, &out);
  if (out.file) {
    const int64_t first = out.file->writeAt(0, head.data(), head.size());
    const int64_t second = first == static_cast<int64_t>(head.size()) ? out.file->writeAt(head.size(), body.data(), body.size()) : -1;
    out.written = second < 0 ? second : first + second;
    out.ok = out.written == static_cast<int64_t>(head.size() + body.size()) && (options.durable || out.file->close());
  }
  out.error = out.ok ? 0 : errno;
  return out;
}

std::shared_future<void> BlockDir::stageBlock(int32_t number, std::vector<uint8_t> head,
                                              std::shared_ptr<const std::vector<uint8_t>> body) {
  if (!isWritable() || !body) {
    return std::shared_future<void>();
  }
  const size_t size = head.size() + body->size();
  if (size == 0 || size > static_cast<size_t>(kMaxBlockBytes)) {
    return std::shared_future<void>();
  }
  std::lock_guard<std::mutex> hold(stagedMutex);
  // Counted here, before the file is made, so that threads staging at once
  // cannot pass the bounds together.
  if (staged.size() + staging >= kMaxStaged || stagedBytes + size > kMaxStagedBytes) {
    return std::shared_future<void>();
  }
  if (stagers == nullptr) {
    stagers = std::make_unique<TaskPool>(kStagingThreads);
  }
  ++staging;
  ++makingFor[number];
  stagedBytes += size;
  // The job's end is also said through stagingEnded, to the writer.
  return stagers
      ->submit([this, number, head = std::move(head), body = std::move(body)]() mutable {
        makeStaged(number, std::move(head), std::move(body));
      })
      .share();
}

void BlockDir::makeStaged(int32_t number, std::vector<uint8_t> head, std::shared_ptr<const std::vector<uint8_t>> body) {
  const size_t size = head.size() + body->size();
  Written write = writeTemporary(blockPath(number), head, *body);
  if (write.ok && options.durable) {
    // The disk starts on the file now, on this thread, rather than when its
    // group is synced: the group's syncs, which the writer may wait for,
    // then find most of their data written (a tenth off 16 GeoTIFF scenes
    // with every core). A writer without staging threads does not: there
    // the caller's own thread would do the submitting.
    write.file->startWriteback();
  }
  if (!write.ok) {
    // The writeBlock that follows tries again and reports what it meets.
    write.file.reset();
    removeTemporary(write.temporary);
  }
  {
    std::lock_guard<std::mutex> hold(stagedMutex);
    --staging;
    const auto making = makingFor.find(number);
    if (--making->second == 0) {
      makingFor.erase(making);
    }
    if (write.ok) {
      staged.emplace(number, Staged{std::move(write), std::move(head), std::move(body)});
    } else {
      stagedBytes -= size;
    }
  }
  stagingEnded.notify_all();
}

bool BlockDir::takeStaged(int32_t number, const uint8_t* data, int32_t size, Written* out) {
  std::unique_lock<std::mutex> hold(stagedMutex);
  // A staging of this block still under way is the write's own, most
  // likely: waited for rather than made twice.
  stagingEnded.wait(hold, [this, number] { return makingFor.count(number) == 0; });
  const auto range = staged.equal_range(number);
  for (auto it = range.first; it != range.second; ++it) {
    const Staged& version = it->second;
    const std::vector<uint8_t>& head = version.head;
    const std::vector<uint8_t>& body = *version.body;
    if (version.size() == static_cast<size_t>(size) && std::memcmp(head.data(), data, head.size()) == 0 &&
        std::memcmp(body.data(), data + head.size(), body.size()) == 0) {
      *out = std::move(it->second.write);
      stagedBytes -= version.size();
      staged.erase(it);
      return true;
    }
  }
  return false;
}

void BlockDir::waitForStaging() {
  std::unique_lock<std::mutex> hold(stagedMutex);
  stagingEnded.wait(hold, [this] { return staging == 0; });
}

void BlockDir::dropStaged() {
  std::multimap<int32_t, Staged> left;
  {
    std::unique_lock<std::mutex> hold(stagedMutex);
    stagingEnded.wait(hold, [this] { return staging == 0; });
    left.swap(staged);
    for (const auto& entry : left) {
      stagedBytes -= entry.second.size();
    }
  }
  for (auto& entry : left) {
    entry.second.write.file.reset();
    removeTemporary(entry.second.write.temporary);
  }
}

Status BlockDir::writeBlock(int32_t number, const uint8_t* data, int32_t size) {
  MAPTREE_CHECK(size > 0, "size>0");
  const std::string path = blockPath(number);
  Status refusal = writeRefusal(path);
  if (!refusal.ok()) {
    return refusal;
  }
  Written write;
  if (!takeStaged(number, data, size, &write)) {
    write = writeTemporary(path, data, size);
  }
  if (write.ok && options.durable) {
    newest[number] = pending.size();
    pending.push_back(Pending{number, write.temporary, std::move(write.file), size});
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
  write.file.reset();
  Status stored;
  if (!write.ok) {
    logf(log(), "writebytes=%li size=%li\n", static_cast<long>(write.written), static_cast<long>(size));
    stored = Status::fromErrno(path, write.error).withContext("block write error");
    removeTemporary(write.temporary);
  } else if (!env.renameFile(write.temporary, path)) {
    stored = Status::fromErrno(path, errno).withContext("block write error");
    removeTemporary(write.temporary);
  }
  // The entry is set whatever happened to the write: the block is in use.
  return stored.also(index.setEntry(number, kIndexEntryUsed));
}

Status BlockDir::sync() {
  dropStaged();
  return commit();
}

Status BlockDir::finishOldest() {
  std::unique_ptr<Group> group = std::move(committingGroups.front());
  committingGroups.pop_front();
  group->thread.join();
  return std::move(group->status);
}

Status BlockDir::finishCommitting() {
  Status result;
  while (!committingGroups.empty()) {
    result = result.also(finishOldest());
  }
  return result;
}

void BlockDir::startCommit() {
  // Two groups are committed at once, each syncing its files as soon as it
  // is handed over; a group renames only once the one before has ended, so
  // every rename of a group comes after every rename of the one before.
  constexpr size_t kGroupsAtOnce = 2;
  while (committingGroups.size() >= kGroupsAtOnce) {
    committerFailure = committerFailure.also(finishOldest());
  }
  startSyncers();
  auto group = std::make_unique<Group>();
  group->writes.swap(pending);
  group->newest.swap(newest);
  std::shared_future<void> before = committingGroups.empty() ? std::shared_future<void>()
                                                             : committingGroups.back()->placed;
  auto placed = std::make_shared<std::promise<void>>();
  group->placed = placed->get_future().share();
  Group* committing = group.get();
  group->thread = std::thread([this, committing, before, placed] {
    committing->status = commitGroup(committing->writes, before);
    placed->set_value();
  });
  committingGroups.push_back(std::move(group));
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
  startSyncers();
  return result.also(commitGroup(group, std::shared_future<void>()));
}

void BlockDir::startSyncers() {
  // The syncs are waits on the disk, not work, so there are more of them
  // than cores: on the 8192^2 TIFF ingest 32 took the cost of syncing from
  // 44 % of the run (8 at a time) to about 20 %. They are kept from group
  // to group: a thread started and ended for each group cost a 16-scene
  // GDAL ingest some 2,000 thread starts, and every thread's end returns
  // its stack's pages, which stops every other thread of the process for
  // the flush of their address mappings.
  constexpr int kSyncWorkers = 63;
  if (syncers == nullptr) {
    syncers = std::make_unique<TaskPool>(kSyncWorkers);
  }
}

Status BlockDir::commitGroup(std::vector<Pending>& group, const std::shared_future<void>& before) {
  // 1. Every file's data, and the index that marks the blocks used. The
  // syncs run side by side (on this thread and the syncers): the file
  // system then commits them together, about as fast as one.
  std::vector<char> synced(group.size(), 0);
  std::vector<int> errors(group.size(), 0);
  forEachIndex(*syncers, group.size(), [&](size_t i) {
    synced[i] = group[i].file->sync();
    errors[i] = errno;
  });
  Status result = index.sync();
  // The group before renames first (and syncs the index entries of both,
  // should its sync have begun first).
  if (before.valid()) {
    before.wait();
  }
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
  bool inCommit = false;
  if (const Pending* version = unplacedVersion(number, &inCommit)) {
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
  bool inCommit = false;
  if (unplacedVersion(number, &inCommit) != nullptr) {
    return true;
  }
  return env.openFile(blockPath(number), OpenMode::kRead, 0, PathKind::kStoreFile) != nullptr;
}

int32_t BlockDir::getBlockSize(int32_t number) {
  bool inCommit = false;
  if (const Pending* version = unplacedVersion(number, &inCommit)) {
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
