// The file-system seam: every operation the block store and the publisher's
// output make on files goes through an Env, so that tests can put one in
// that fails on demand or records what reached the disk. PosixEnv is the
// real one; FaultInjectionEnv wraps another for tests.
//
// Errors follow the C library: an operation that fails returns false, -1 or
// null and leaves errno telling why, so that the caller's perror-style
// report names the cause. An Env may be used from several threads at once
// (the store's background commits sync and rename beside the insertion's
// writes); a file it opened is used by one thread at a time, while
// different files may be used from different threads.
#ifndef MAPTREE_BASE_ENV_H
#define MAPTREE_BASE_ENV_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace maptree {

// An open file. Owned by whoever opened it; closed when destroyed (errors of
// that implicit close are lost: call close() to see them).
class EnvFile {
 public:
  EnvFile() = default;
  virtual ~EnvFile() = default;
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;

  // Reads up to size bytes starting at offset into data, stopping early only
  // at the end of the file or on an error. Returns the count read, -1 when
  // the first read failed.
  virtual int64_t readAt(int64_t offset, void* data, size_t size) = 0;

  // Writes the size bytes at data starting at offset, retrying short writes.
  // Returns the count written: size on success, less when a write failed,
  // -1 when nothing could be written.
  virtual int64_t writeAt(int64_t offset, const void* data, size_t size) = 0;

  // The file's length in bytes, or -1.
  virtual int64_t size() = 0;

  // Makes everything written so far durable (fsync). False on failure, in
  // which case nothing may be assumed of the unsynced bytes.
  virtual bool sync() = 0;

  // Starts writing what was written so far to the disk, without waiting
  // for it and without making it durable: a later sync() then has less to
  // wait for. Nothing is reported; the default does nothing.
  virtual void startWriteback() {}

  // Closes the file. False when closing reports an error, which for a
  // written file can mean that data never reached the file system. A second
  // close returns true and does nothing.
  virtual bool close() = 0;
};

// How openFile opens a path.
enum class OpenMode {
  kRead,       // read-only; the file must exist
  kReadWrite,  // read-write, created when missing, never truncated
  kReplace,    // write-only, created when missing, truncated when present
  kCreateNew,  // read-write, created; fails (EEXIST) when the path exists
};

// What a path names, which decides how carefully it is opened. The store's
// own files are regular files and never links: a link there was planted and
// must not redirect a write, and a FIFO or device there must not block or
// swallow a read. A file the user named is opened as open(2) would.
// A file given as input (an icon) is followed through links like any path
// the user typed, but must be a regular file as well.
enum class PathKind { kStoreFile, kUserFile, kInputFile };

enum class LockMode { kShared, kExclusive };

// What a path names, as lstat(2) sees it: a link as the last part is not
// followed.
enum class PathType {
  kMissing,    // no such entry (ENOENT or ENOTDIR)
  kRegular,
  kDirectory,
  kLink,       // a symbolic link, whatever it points at
  kOther,      // a FIFO, a socket, a device
  kError,      // the status could not be had; errno says why
};

// An advisory lock held on a file; released when destroyed, and by the
// system when the holding process ends. The real env takes POSIX record
// locks: they exclude other processes, never the holder's own, so that one
// process may open the same store twice (as tests do). They also go when
// the holder closes any other descriptor of the same file, so a process
// must not open a locked file a second time while it relies on the lock.
class FileLock {
 public:
  FileLock() = default;
  virtual ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The locked file's bytes (at most 64), read through the descriptor that
  // holds the lock: opening the file again and closing that descriptor
  // would release the lock. False (text empty) when there is no file behind
  // the lock or it cannot be read.
  virtual bool readContent(std::string* text) {
    text->clear();
    return false;
  }

  // Replaces the locked file's bytes with text through the same descriptor,
  // synced when durable. Only an exclusive lock's file may be written;
  // false (errno set) otherwise, or when the write fails.
  virtual bool replaceContent(const std::string& text, bool durable) {
    (void)text;
    (void)durable;
    errno = EBADF;
    return false;
  }
};

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Opens path; a created file gets permissions (less the umask). A path
  // that is not a regular file (a directory, a FIFO, a device) is refused
  // with EISDIR or EINVAL rather than opened, so that a read never blocks
  // on it. With PathKind::kStoreFile a link as the last part fails with ELOOP.
  // Null on failure.
  virtual std::unique_ptr<EnvFile> openFile(const std::string& path, OpenMode mode, mode_t permissions,
                                            PathKind kind) = 0;

  // Atomically replaces to with from (rename(2)). Durable only once the
  // directory is synced.
  virtual bool renameFile(const std::string& from, const std::string& to) = 0;

  // Removes the file (unlink(2)).
  virtual bool removeFile(const std::string& path) = 0;

  // The length of the regular file at path, or -1 (ENOENT when missing,
  // EINVAL when it is no regular file). A link is not followed.
  virtual int64_t fileSize(const std::string& path) = 0;

  // Makes the directory's entries durable: names created, renamed or
  // removed in it survive a power cut once this returns true.
  virtual bool syncDirectory(const std::string& path) = 0;

  // Creates the directory (mkdir(2)); false with EEXIST when something is
  // there already. The new name is durable only once the parent directory
  // is synced.
  virtual bool createDirectory(const std::string& path, mode_t permissions) = 0;

  // Removes the empty directory (rmdir(2)). Durable once the parent is synced.
  virtual bool removeDirectory(const std::string& path) = 0;

  // Exchanges the entries at a and b in one step (renameat2(2) with
  // RENAME_EXCHANGE): both must exist; files or directories alike. Durable
  // once the directories holding them are synced. False (errno set) when the
  // file system cannot exchange, in which case nothing changed.
  virtual bool exchangePaths(const std::string& a, const std::string& b) = 0;

  // What path names, without following a link as its last part.
  virtual PathType pathType(const std::string& path) = 0;

  // The names of the entries of the directory, "." and ".." left out, in
  // the order the system gives them. False (errno set) when it cannot be
  // read; names then holds what was read before the failure.
  virtual bool listDirectory(const std::string& path, std::vector<std::string>* names) = 0;

  // Takes an advisory lock on path (created when missing, mode 0600). A
  // shared lock is taken on a descriptor opened read-only, so that a reader
  // needs no write permission on the file; an exclusive one on a read-write
  // descriptor. The path must be a regular file and is never followed as a
  // link: a directory gives EISDIR, a FIFO, socket or device EINVAL (without
  // blocking), a link ELOOP. With wait the call blocks until the lock is
  // free; without it a held lock gives null with errno EWOULDBLOCK. Null
  // with errno on other failures (EROFS when the file is missing on a
  // read-only file system, or when an exclusive lock is asked for there).
  virtual std::unique_ptr<FileLock> lockFile(const std::string& path, LockMode mode, bool wait) = 0;
};

// The Env of the real file system. It holds no state, so one object serves
// every caller; it lives for the whole process.
Env& posixEnv();

}  // namespace maptree

#endif
