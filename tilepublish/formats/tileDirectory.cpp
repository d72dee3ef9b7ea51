/*
 * Writes export files below a root, making the directories on the way and remembering them, so
 * that later files skip the mkdir. A failure is reported where it happens and ends that one write.
 */
#include "tilepublish/formats/tileDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/report.h"

namespace maptree {

TileDirectory::TileDirectory(std::string directory) : root(std::move(directory)) {}

bool TileDirectory::makeDirectory(const std::string& path) {
  if (made.count(path) != 0) {
    return true;
  }
  // A directory that is already there counts as made.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    reportSystemError("Cannot create directory", path);
    return false;
  }
  made.insert(path);
  return true;
}

bool TileDirectory::write(const std::string& relative, const void* data, size_t size) {
  // Parents come first, since mkdir makes one level: 3/5/2.terrain needs 3, then 3/5.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    if (!makeDirectory(root + "/" + relative.substr(0, slash))) {
      return false;
    }
  }
  const std::string path = root + "/" + relative;
  // O_EXCL makes a second write to the same name fail instead of replacing the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    reportSystemError("Cannot create file", path);
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = size;
  // A write may take fewer bytes than asked, so the rest is offered again.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      reportSystemError("Cannot write file", path);
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // An earlier write error can surface only at close.
  if (::close(fd) != 0) {
    reportSystemError("Cannot write file", path);
    return false;
  }
  return true;
}

}  // namespace maptree
