#include "store/blockDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/check.h"
#include "base/fileHandle.h"
#include "base/report.h"

namespace maptree {

BlockDir::BlockDir(const std::string& path) : dirPath(path), index(path + "/index.dat") {}

std::string BlockDir::blockPath(int32_t number) const {
  // The directory path is used unchanged: "data/" gives "data//5", which the
  // file system reads as "data/5".
  return dirPath + "/" + std::to_string(number);
}

bool BlockDir::readBlock(int32_t number, uint8_t* buffer, int32_t size) {
  const std::string path = blockPath(number);
  FileHandle file = FileHandle::open(path, O_RDONLY);
  if (!file.valid()) {
    reportSystemError("block read error", path);
    return false;
  }
  if (size > 0 && file.readAll(buffer, static_cast<size_t>(size)) < 0) {
    reportSystemError("block read error", path);
    return false;
  }
  return true;
}

bool BlockDir::writeBlock(int32_t number, const uint8_t* data, int32_t size) {
  MAPTREE_CHECK(size > 0, "size>0");
  const std::string path = blockPath(number);
  const std::string temporary = path + ".tmp";
  int64_t written = -1;
  bool ok = false;
  {
    FileHandle file = FileHandle::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file.valid()) {
      written = file.writeAll(data, static_cast<size_t>(size));
      // A failing close can mean the data never reached the file system.
      ok = written == size && file.close();
    }
  }
  if (!ok) {
    const int saved = errno;
    std::printf("writebytes=%li size=%li\n", static_cast<long>(written), static_cast<long>(size));
    errno = saved;
    reportSystemError("block write error", path);
    ::unlink(temporary.c_str());
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    reportSystemError("block write error", path);
    ::unlink(temporary.c_str());
    ok = false;
  }
  // The entry is set whatever happened to the write: the block is in use.
  const bool marked = index.setEntry(number, 1);
  return ok && marked;
}

int32_t BlockDir::allocateBlock() { return index.findFree(); }

void BlockDir::freeBlock(int32_t number) { index.setEntry(number, 0); }

bool BlockDir::isBlockFree(int32_t number) { return index.isFree(number); }

bool BlockDir::isBlockUsed(int32_t number) { return index.isUsed(number); }

bool BlockDir::blockExists(int32_t number) {
  return FileHandle::open(blockPath(number), O_RDONLY).valid();
}

int32_t BlockDir::getBlockSize(int32_t number) {
  struct stat status;
  if (::stat(blockPath(number).c_str(), &status) != 0) {
    return 0;
  }
  // Blocks are at most 2^31 - 1 bytes long; a larger file is not a block.
  if (status.st_size > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(status.st_size);
}

}  // namespace maptree
