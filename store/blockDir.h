// The block store kept as files of one directory: block n is the file
// "<dir>/<n>", and the used/free map is "<dir>/index.dat" (the names are
// format/storeFiles.h's). A BlockDir owns its BlockIndex; the directory must
// exist before the store is opened. Every file operation goes through the
// Env, which is borrowed and must outlive the store. The store's files are
// never opened through a symbolic link.
//
// Concurrent runs: the store holds an advisory lock on the file "<dir>/lock"
// (created empty) from before it reads the index until it is destroyed,
// exclusive for a run that writes, shared for one that only reads. A run that
// finds the store locked says so on standard error and waits; the lock of a
// process that died goes with it. A store whose lock cannot be taken (the
// lock file is a directory, a link or a FIFO, no permission) is not opened:
// no run goes on without the lock. The one exception is a reader on a
// read-only file system where the lock file is missing: no writer can exist
// there, so it reads without a lock.
//
// Readers: a store opened for reading opens its index read-only, opens no
// file for writing and refuses every write (see BlockStore::isWritable), so
// that it works on read-only media and can never change what other readers
// see.
//
// Temporaries: a writer marks the lock file with its process number before
// it makes its first temporary and clears the mark when it closes the store
// with none left. A writer that finds another process's mark there (a run
// that was killed, or whose temporaries could not be removed) removes the
// stale temporaries of other processes (removeStaleTemporaries) before it
// writes. The mark spares every other run a listing of the directory.
//
// Staged writes: a caller that knows the bytes of a write before it makes
// it (the tile encoded on a pool thread) stages them: the temporary is made
// and filled on one of the store's few staging threads, and the write on
// the writer's thread only takes it over (see BlockStore::stageBlock),
// waiting for it when it is still being made. Making a file costs ext4
// some 45 to 130 microseconds, most of the writer's time in a large ingest,
// and the creations of one directory take its lock in turn: made on every
// thread of the caller's pool, they held the pool's threads about twice as
// long as their JPEG encodings. Staged temporaries have the names and the
// mark of any other.
//
// Power cuts: with durability on, writes are committed in groups. A write
// goes to a new temporary file at once, and reads of the block see it from
// there; the group's renames wait until sync() (or until the group is large,
// or the store is closed), which first syncs every file of the group and
// the index, then renames in the order of the writes, then syncs the
// directory. So a rename never exposes unwritten data, a block is in place
// before any block written after it (a parent that links it), and a power
// cut leaves the store as it was after some prefix of the writes. Without
// durability every write is renamed into place at once and nothing is
// synced (scratch stores).
#ifndef MAPTREE_STORE_BLOCKDIR_H
#define MAPTREE_STORE_BLOCKDIR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/logger.h"
#include "base/taskPool.h"
#include "store/blockIndex.h"
#include "store/blockStore.h"

namespace maptree {

// Takes the lock of the store in dir: exclusive for a writer, shared
// otherwise. When another run holds it, prints "Waiting for another run to
// finish with the store <dir>" on standard error and waits. A reader on a
// read-only file system without the lock file gets a lock that holds
// nothing (see above). Null, with *why the errno behind it on the lock
// file's path, when the lock cannot be taken at all (no such directory, no
// permission, a lock file that is no regular file or a link): the caller
// must not go on with the store.
std::unique_ptr<FileLock> lockStore(Env& env, const std::string& dir, bool writer, Status* why);

// Removes from the store directory dir the temporaries "<n>.tmp.<pid>.<k>"
// (see BlockDir::writeBlock) of every process but this one. REQUIRES: the
// caller holds the store's exclusive lock, so that no other run is writing
// and every such name was left by a run that was killed. Those of this
// process are kept: another BlockDir of the same process may have them
// pending. A name that cannot be removed (a directory of that name) is
// left for tilecheck --repair without a report, and so is a directory that
// cannot be listed: a temporary hides no block and no run reads it. The
// directory is synced after removals. True when no temporary is left (a
// directory of such a name does not count) and the removals are durable;
// *removed (when given) receives how many went.
bool removeStaleTemporaries(Env& env, const std::string& dir, size_t* removed = nullptr);

class BlockDir final : public BlockStore {
 public:
  struct Options {
    bool writer = true;   // exclusive lock; false: shared lock, for readers
    bool durable = true;  // sync as described above; false for scratch stores
    // A large group is committed on a thread of its own while the writes
    // go on into the next group; two groups sync their files at once, and
    // each renames only after the one before has ended, so the order on
    // disk stays the order of the writes. A read of a block of a group
    // being committed reads it where it is (its temporary or, once renamed,
    // its file) without waiting for that commit. sync() and the destructor
    // commit everything before they return. A group whose commit failed
    // in the background is said by the result of the write that hands over
    // a group while two are under way (the group after next), or else of
    // the next sync(). For a single writer whose Env
    // may be used from two threads (PosixEnv).
    bool overlapCommits = false;
    // The store's lock, already held by the caller (exclusively for a
    // writer); borrowed, it must outlive the store. The store then takes
    // no lock of its own: a second lock of the same process would be
    // granted at once, and its release would end the caller's too, since
    // POSIX record locks go with the first descriptor of the file closed.
    FileLock* heldLock = nullptr;
    // Where the store's described lines go ("Index filename: ...",
    // "writebytes=..."); borrowed, it must outlive the store. Null drops
    // them.
    Logger* log = nullptr;
  };

  // Takes the store's lock, then opens (or, for a writer, starts) the store
  // in the directory path; see BlockIndex. When the lock cannot be taken,
  // openStatus() says "cannot lock store" with the lock file's path (or,
  // when the directory is not there, "Cannot open index file." as the index
  // would) and the store stays unusable; the caller reports it. A writer
  // then removes stale temporaries when the lock file says that a run did
  // not end cleanly (see above). The destructor commits what is pending
  // (reporting failures it cannot return) and clears the writer's mark;
  // call sync() to learn of them.
  BlockDir(Env& env, const std::string& path, Options options);
  BlockDir(Env& env, const std::string& path) : BlockDir(env, path, Options{}) {}
  ~BlockDir() override;

  // Opens the block file, reads up to size bytes, closes it.
  Status readBlock(int32_t number, uint8_t* buffer, int32_t size) override;
  // Writes the bytes to a new temporary file "<dir>/<n>.tmp.<pid>.<k>"
  // (mode 0600, created exclusively) and renames it over the block file, at
  // once or at the group's commit (see above), so a process killed at any
  // moment leaves either the old or the new block. On a failed or short
  // write logs "writebytes=%li size=%li\n", fails with "block write error"
  // and leaves the old file. The entry is set to 1 in every case.
  Status writeBlock(int32_t number, const uint8_t* data, int32_t size) override;
  // Hands the temporary of such a write to the staging threads, which make
  // and fill it and keep it open for the writeBlock of the same bytes that
  // takes it over (see BlockStore::stageBlock); returns at once, with a
  // future that is ready once the temporary is made or dropped. At most
  // kMaxStaged files of kMaxStagedBytes in all are kept or being made (the
  // caller's bytes are held until the write): past that, and for a store
  // that may not write, it does nothing and returns no future.
  std::shared_future<void> stageBlock(int32_t number, std::vector<uint8_t> head,
                                      std::shared_ptr<const std::vector<uint8_t>> body) override;
  // Returns once every staging handed over so far has ended: its temporary
  // made and kept, or dropped.
  void waitForStaging();
  static constexpr size_t kMaxStaged = 128;
  static constexpr size_t kMaxStagedBytes = size_t{8} << 20;
  // Threads that make staged temporaries. The creations of a directory
  // take its lock in turn: on ext4 four threads made 6,653 files of 64 KB
  // in 0.18 s, one in 0.48 s and fifteen in 0.28 s. Inside an ingest, where
  // the syncs of the groups write beside them, 1 to 16 threads gave about
  // the same time.
  static constexpr int kStagingThreads = 4;
  // These cannot return a Status: a refused call (a reader's) and an
  // index that cannot grow are reported here.
  int32_t allocateBlock() override;
  int32_t reserveBlock() override;
  void releaseBlock(int32_t number) override;
  void freeBlock(int32_t number) override;
  bool isBlockFree(int32_t number) override;
  bool blockExists(int32_t number) override;
  int32_t getBlockSize(int32_t number) override;
  bool isBlockUsed(int32_t number) override;
  bool isUsable() const override { return index.isOpen(); }
  bool isWritable() const override { return options.writer && index.isOpen(); }
  int64_t blockFileLength(int32_t number) override;
  Status sync() override;
  const Status& openStatus() const override { return opened; }

  // "<dir>/<n>", the file of block number.
  std::string blockPath(int32_t number) const;

 private:
  Logger& log() const { return options.log != nullptr ? *options.log : discardLogger(); }
  Env& env;
  std::string dirPath;
  Options options;
  Status lockStatus;  // why the lock could not be taken; before the lock, which sets it
  // Declared before the index: the lock is taken before the index is read.
  std::unique_ptr<FileLock> ownLock;  // null when the caller's is borrowed
  FileLock* lock;                     // the one held: ownLock or the caller's; null when none

  BlockIndex index;
  Status opened;  // lockStatus, or the index's
  // The refusal of a write that this store may not make (a reader's, or one
  // into a store that is not open) naming what; ok when writes are allowed.
  Status writeRefusal(const std::string& what) const;
  // A temporary made and filled for a write of number.
  struct Written {
    std::string temporary;
    std::unique_ptr<EnvFile> file;
    int64_t written = -1;  // bytes written, -1 when the file could not be made
    bool ok = false;       // all written (and closed, without durability)
    int error = 0;         // errno of the failure
  };
  // Makes the temporary of a write of number and writes the bytes to it.
  // Any thread.
  Written writeTemporary(const std::string& path, const uint8_t* data, int32_t size);
  // The same for a block of two parts; size is the sum.
  Written writeTemporary(const std::string& path, const std::vector<uint8_t>& head, const std::vector<uint8_t>& body);
  // Makes the temporary (or fails, out.file null).
  void makeTemporary(const std::string& path, Written* out);
  // A write staged for number with these bytes, taken out of the staged ones
  // once every staging of number under way has ended; false when there is
  // none.
  bool takeStaged(int32_t number, const uint8_t* data, int32_t size, Written* out);
  // Makes the temporary of a staged write (on a staging thread) and keeps
  // it, or drops it when it failed.
  void makeStaged(int32_t number, std::vector<uint8_t> head, std::shared_ptr<const std::vector<uint8_t>> body);
  // Waits for every staging under way, then removes the temporaries of the
  // staged writes that nothing took over.
  void dropStaged();
  struct Staged {
    Written write;
    std::vector<uint8_t> head;
    std::shared_ptr<const std::vector<uint8_t>> body;
    size_t size() const { return head.size() + body->size(); }
  };
  std::mutex stagedMutex;  // guards staged, staging, makingFor and stagedBytes
  std::condition_variable stagingEnded;  // a staging ended: staging and makingFor went down
  std::multimap<int32_t, Staged> staged;
  size_t staging = 0;      // files queued or being made
  std::map<int32_t, int> makingFor;  // block number -> its files queued or being made
  size_t stagedBytes = 0;  // of staged and of those being made

  // A write whose rename waits for the group's commit.
  struct Pending {
    int32_t number;
    std::string temporary;
    std::unique_ptr<EnvFile> file;
    int32_t size;
  };
  // The newest version of number not yet in place: pending, or (with
  // *inCommit true) in a group being committed, whose file belongs to
  // the committer and whose temporary it renames, or after a failure
  // removes, at any moment: only its number, name and size may be read.
  // Null when there is none.
  const Pending* unplacedVersion(int32_t number, bool* inCommit) const;
  // Commits what is pending now, after the commit under way.
  Status commit();
  // Syncs, renames and syncs the directory for one group (see above); the
  // renames wait for before, the end of the group before (if valid).
  Status commitGroup(std::vector<Pending>& group, const std::shared_future<void>& before);
  // Hands the pending group to a committing thread of its own, first
  // waiting for the oldest group under way when two are.
  void startCommit();
  // Starts the syncers unless they run; on the writer's thread, before a
  // group is committed.
  void startSyncers();
  // Waits for the oldest group under way and returns how it went.
  Status finishOldest();
  // Waits for every commit under way and returns how they went.
  Status finishCommitting();

  // A writer's mark in the lock file: the number of the process, written
  // before its first temporary and cleared when the store is closed with
  // none of them left. A mark found at open is a writer that did not end
  // cleanly, whose temporaries are then removed.
  void openMark();
  void markWriting();
  void clearMark();
  // Removes a temporary of this store; one that stays keeps the mark.
  void removeTemporary(const std::string& temporary);
  const std::string ownMark;  // this process's number
  // Writes the mark unless it was written (or tried) already; any thread.
  void markOnce();
  std::mutex markMutex;  // guards markWriting
  std::atomic<bool> writingMarked{false};  // this writer's mark is written (or was tried)
  bool markHeld = false;  // the lock file holds a mark to clear at the end
  std::atomic<bool> temporaryLeft{false};  // also set by the committer thread

  std::string temporaryPrefix;
  std::atomic<uint64_t> temporaryCount{0};  // also counted by staging threads
  std::vector<Pending> pending;  // in the order of the writes
  std::map<int32_t, size_t> newest;  // block number -> its newest entry in pending
  // A group handed to a committing thread, which owns writes' files; the
  // rest of writes and newest stay as they were handed over.
  struct Group {
    std::vector<Pending> writes;
    std::map<int32_t, size_t> newest;  // block number -> its newest entry in writes
    std::thread thread;
    Status status;  // written by the thread, read after joining it
    std::shared_future<void> placed;  // ready when the group's commit has ended
  };
  // The threads that sync a group's files beside its committing thread,
  // shared by the groups under way; started by the first commit.
  std::unique_ptr<TaskPool> syncers;
  std::deque<std::unique_ptr<Group>> committingGroups;  // oldest first
  // A commit that ended in the background failed: said by the next write
  // that starts a commit, or by the next commit.
  Status committerFailure;
  // Started by the first staging; declared last, so that its threads have
  // ended (dropStaged waits for their jobs) before anything they use goes.
  std::unique_ptr<TaskPool> stagers;
};

}  // namespace maptree

#endif
