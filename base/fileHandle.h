// A small move-only owner of a POSIX file descriptor: the descriptor is closed
// on every path out of the scope that opened it.
#ifndef MAPTREE_BASE_FILEHANDLE_H
#define MAPTREE_BASE_FILEHANDLE_H

#include <sys/types.h>

#include <string>

namespace maptree {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // open(2) with O_CLOEXEC added; the handle is invalid when the open failed
  // (errno tells why).
  static FileHandle open(const std::string& path, int flags, mode_t mode = 0600);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Closes the descriptor now; false (errno set) when close reports an error,
  // which for a written file can mean the data did not reach the disk.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace maptree

#endif
