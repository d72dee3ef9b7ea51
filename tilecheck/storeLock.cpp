#include "tilecheck/storeLock.h"

#include <cerrno>
#include <cstdio>

#include "base/report.h"
#include "format/storeFiles.h"
#include "store/blockDir.h"

namespace maptree {

std::unique_ptr<FileLock> lockStore(Env& env, const std::string& dir, LockMode mode) {
  const std::string path = lockFilePath(dir);
  std::unique_ptr<FileLock> lock = maptree::lockStore(env, dir, mode == LockMode::kExclusive);
  if (!lock) {
    reportSystemError("cannot lock store", path);
  }
  return lock;
}

}  // namespace maptree
