/*
 * Carries out file, directory and lock operations as direct POSIX calls and reports failure
 * through their results. One stateless environment object hands out file and lock objects, each
 * owning its descriptor through a FileHandle. Store files and lock files must pass isRegularFile
 * before such an object is made. Writing alone makes nothing durable: the bytes need sync() on the
 * file, and a new, renamed or removed name needs syncDirectory() on the directory that holds it.
 */
#include "base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fileHandle.h"

namespace maptree {
namespace {

// True for a regular file; false with errno EISDIR for a directory and
// EINVAL for anything else (a FIFO, a device, a socket).
bool isRegularFile(const FileHandle& file) {
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) {
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  return true;
}

class PosixFile final : public EnvFile {
 public:
  explicit PosixFile(FileHandle handle) : file(std::move(handle)) {}

  // Loops because pread may return less than asked. Asking for 100 bytes at offset 50 of an
  // 80-byte file reads 30, then 0, and returns 30. An error after some bytes also gives a short
  // count; -1 means that not one byte was read, so callers must compare the result with size.
  int64_t readAt(int64_t offset, void* data, size_t size) override {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(file.fd(), bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return done == 0 ? -1 : static_cast<int64_t>(done);
      }
      if (n == 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }

  int64_t writeAt(int64_t offset, const void* data, size_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(file.fd(), bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // A return of 0 ends the loop too, or it could spin without progress. Bytes already written
      // outrank the error: if the disk fills after 4096 bytes, the result is 4096, not -1.
      if (n <= 0) {
        return done == 0 ? -1 : static_cast<int64_t>(done);
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }

  int64_t size() override {
    struct stat status;
    if (::fstat(file.fd(), &status) != 0) {
      return -1;
    }
    return static_cast<int64_t>(status.st_size);
  }

  bool sync() override { return ::fsync(file.fd()) == 0; }

  // Offset 0 with length 0 covers the whole file. The call starts the writing but does not wait
  // for it to finish, so sync() is still needed for durability.
  void startWriteback() override {
    // A hint: a file system that refuses it (not Linux, or EINVAL) syncs
    // everything at sync() as before.
#ifdef __linux__
    ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

  bool close() override { return file.close(); }

 private:
  FileHandle file;
};

class PosixLock final : public FileLock {
 public:
  PosixLock(FileHandle handle, bool writable) : writable(writable), file(std::move(handle)) {}

  bool readContent(std::string* text) override {
    char bytes[64];
    ssize_t got;
    do {
      got = ::pread(file.fd(), bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    // At most the first 64 bytes are returned. An empty file gives empty text and true, a failed
    // read empty text and false.
    text->assign(bytes, got > 0 ? static_cast<size_t>(got) : 0);
    return got >= 0;
  }

  bool replaceContent(const std::string& text, bool durable) override {
    if (!writable) {
      errno = EBADF;
      return false;
    }
    // Emptying the file first leaves no tail of a longer old text: "12" over "345" must not read
    // "125". After a failure further down, the old content is already gone.
    if (::ftruncate(file.fd(), 0) != 0) {
      return false;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(file.fd(), text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return !durable || ::fsync(file.fd()) == 0;
  }

 private:
  const bool writable;
  // Closing the descriptor releases the lock.
  FileHandle file;
};

class PosixEnv final : public Env {
 public:
  std::unique_ptr<EnvFile> openFile(const std::string& path, OpenMode mode, mode_t permissions,
                                    PathKind kind) override {
    int flags = 0;
    // kReplace empties an existing file as it opens it; kCreateNew fails with EEXIST when the name
    // is taken, even by a dangling link.
    switch (mode) {
      case OpenMode::kRead:
        flags = O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags = O_RDWR | O_CREAT;
        break;
      case OpenMode::kReplace:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kCreateNew:
        flags = O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    // A user's path gets a plain open: links are followed, and a FIFO or device is accepted.
    if (kind == PathKind::kUserFile) {
      FileHandle file = FileHandle::open(path, flags, permissions);
      return file.valid() ? std::make_unique<PosixFile>(std::move(file)) : nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the
    // file is refused below anyway, and regular files ignore the flag.
    const int links = kind == PathKind::kStoreFile ? O_NOFOLLOW : 0;
    FileHandle file = FileHandle::open(path, flags | links | O_NONBLOCK, permissions);
    if (!file.valid()) {
      return nullptr;
    }
    if (!isRegularFile(file)) {
      return nullptr;
    }
    const int current = ::fcntl(file.fd(), F_GETFL);
    if (current >= 0) {
      ::fcntl(file.fd(), F_SETFL, current & ~O_NONBLOCK);
    }
    return std::make_unique<PosixFile>(std::move(file));
  }

  bool renameFile(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  bool removeFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  int64_t fileSize(const std::string& path) override {
    struct stat status;
    // lstat looks at the link itself, so a symbolic link gives -1 and not its target's size.
    if (::lstat(path.c_str(), &status) != 0) {
      return -1;
    }
    if (!S_ISREG(status.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<int64_t>(status.st_size);
  }

  bool syncDirectory(const std::string& path) override {
    FileHandle dir = FileHandle::open(path, O_RDONLY | O_DIRECTORY);
    if (!dir.valid()) {
      return false;
    }
    if (::fsync(dir.fd()) != 0) {
      return false;
    }
    return dir.close();
  }

  bool createDirectory(const std::string& path, mode_t permissions) override {
    return ::mkdir(path.c_str(), permissions) == 0;
  }

  bool removeDirectory(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }

  bool exchangePaths(const std::string& a, const std::string& b) override {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  }

  PathType pathType(const std::string& path) override {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      // ENOTDIR means that a parent in the path is no directory, so "file/x" counts as missing.
      // Other failures, such as EACCES, leave open whether the path exists.
      return errno == ENOENT || errno == ENOTDIR ? PathType::kMissing : PathType::kError;
    }
    if (S_ISREG(status.st_mode)) return PathType::kRegular;
    if (S_ISDIR(status.st_mode)) return PathType::kDirectory;
    if (S_ISLNK(status.st_mode)) return PathType::kLink;
    return PathType::kOther;
  }

  bool listDirectory(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    DIR* stream = ::opendir(path.c_str());
    if (stream == nullptr) {
      return false;
    }
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names->emplace_back(entry->d_name);
      }
      errno = 0;
    }
    // closedir may change errno, so readdir's value is carried across it. When the result is
    // false, names may hold the entries read before the error.
    const int saved = errno;
    ::closedir(stream);
    errno = saved;
    return saved == 0;
  }

  std::unique_ptr<FileLock> lockFile(const std::string& path, LockMode mode, bool wait) override {
    // A read lock needs a descriptor open for reading only, a write lock one
    // open for writing. O_CREAT with O_RDONLY creates a missing file and
    // opens an existing one even on a read-only file system. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer; it is refused
    // below, and record locks ignore the flag.
    const int access = mode == LockMode::kExclusive ? O_RDWR : O_RDONLY;
    FileHandle file = FileHandle::open(path, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!file.valid()) {
      return nullptr;
    }
    if (!isRegularFile(file)) {
      return nullptr;
    }
    struct flock range {};
    // Record locks belong to the process: a second lock taken within it does not conflict, and
    // closing any of its descriptors for this file releases them.
    range.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // the whole file, however long it grows
    int result;
    do {
      result = ::fcntl(file.fd(), wait ? F_SETLKW : F_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      // For a lock held elsewhere POSIX allows either value, so both become the one that callers
      // need to test.
      if (errno == EACCES || errno == EAGAIN) {
        errno = EWOULDBLOCK;
      }
      return nullptr;
    }
    return std::make_unique<PosixLock>(std::move(file), mode == LockMode::kExclusive);
  }
};

}  // namespace

Env& posixEnv() {
  // Stateless: sharing one object between callers shares nothing mutable.
  static PosixEnv env;
  return env;
}

}  // namespace maptree
