/*
 * Turns the lock mode into the store's own exclusive flag and reports a failure before returning
 * null.
 */
#include "tilecheck/storeLock.h"

#include <cerrno>
#include <cstdio>

#include "base/report.h"
#include "format/storeFiles.h"
#include "store/blockDir.h"

namespace maptree {

std::unique_ptr<FileLock> lockStore(Env& env, const std::string& dir, LockMode mode) {
  Status why;
  // The fourth argument selects the store's overload, not this function.
  std::unique_ptr<FileLock> lock = maptree::lockStore(env, dir, mode == LockMode::kExclusive, &why);
  if (!lock) {
    reportStatus(why.withContext("cannot lock store"));
  }
  return lock;
}

}  // namespace maptree
