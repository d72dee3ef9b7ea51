#include "store/blockDir.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/check.h"
#include "base/report.h"

namespace maptree {

BlockDir::BlockDir(Env& fileSystem, const std::string& path)
    : env(fileSystem), dirPath(path), index(fileSystem, path + "/index.dat") {}

std::string BlockDir::blockPath(int32_t number) const {
  // The directory path is used unchanged: "data/" gives "data//5", which the
  // file system reads as "data/5".
  return dirPath + "/" + std::to_string(number);
}

bool BlockDir::readBlock(int32_t number, uint8_t* buffer, int32_t size) {
  const std::string path = blockPath(number);
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  if (!file) {
    reportSystemError("block read error", path);
    return false;
  }
  if (size > 0 && file->readAt(0, buffer, static_cast<size_t>(size)) < 0) {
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
    std::unique_ptr<EnvFile> file = env.openFile(temporary, OpenMode::kReplace, 0600, PathKind::kStoreFile);
    if (file) {
      written = file->writeAt(0, data, static_cast<size_t>(size));
      // A failing close can mean the data never reached the file system.
      ok = written == size && file->close();
    }
  }
  if (!ok) {
    const int saved = errno;
    std::printf("writebytes=%li size=%li\n", static_cast<long>(written), static_cast<long>(size));
    errno = saved;
    reportSystemError("block write error", path);
    env.removeFile(temporary);
  } else if (!env.renameFile(temporary, path)) {
    reportSystemError("block write error", path);
    env.removeFile(temporary);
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
  return env.openFile(blockPath(number), OpenMode::kRead, 0, PathKind::kStoreFile) != nullptr;
}

int32_t BlockDir::getBlockSize(int32_t number) {
  const int64_t size = env.fileSize(blockPath(number));
  // Blocks are at most 2^31 - 1 bytes long; a larger file is not a block.
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(size);
}

}  // namespace maptree
