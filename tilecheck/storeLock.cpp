#include "tilecheck/storeLock.h"

#include <cerrno>
#include <cstdio>

#include "base/report.h"

namespace maptree {

std::string storeLockName() { return "lock"; }

std::string storeLockPath(const std::string& dir) { return dir + "/" + storeLockName(); }

std::unique_ptr<FileLock> lockStore(Env& env, const std::string& dir, LockMode mode) {
  const std::string path = storeLockPath(dir);
  std::unique_ptr<FileLock> lock = env.lockFile(path, mode, false);
  if (!lock && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    std::fprintf(stderr, "waiting for store %s, which another run holds\n", dir.c_str());
    lock = env.lockFile(path, mode, true);
  }
  if (!lock) {
    reportSystemError("cannot lock store", path);
  }
  return lock;
}

}  // namespace maptree
