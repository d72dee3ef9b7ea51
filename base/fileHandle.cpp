/*
 * Moves and closes a descriptor so that at most one handle owns it, with -1 standing for none.
 */
#include "base/fileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace maptree {

FileHandle::~FileHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle FileHandle::open(const std::string& path, int flags, mode_t mode) {
  return FileHandle(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

bool FileHandle::close() {
  if (fd_ < 0) {
    return true;
  }
  // fd_ is cleared before the close, so the destructor cannot close the same number again, even
  // after a failure here.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

}  // namespace maptree
