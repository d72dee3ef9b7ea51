// The lock a tilecheck run holds on a store while it looks at it: shared for
// a check, exclusive for a repair, so that no import changes the store under
// either. It is the store's own lock (store/blockDir.h), on the file that
// format/storeFiles.h names.
#ifndef MAPTREE_TILECHECK_STORELOCK_H
#define MAPTREE_TILECHECK_STORELOCK_H

#include <memory>
#include <string>

#include "base/env.h"

namespace maptree {

// Takes the store's lock through env. When another run holds it, prints one
// line on standard error saying that it waits and for which store, then
// waits. Null after reporting "cannot lock store" with the lock file when
// the lock cannot be taken at all. The lock is released when the result is
// destroyed.
// The store's own lock may be taken again by the same process (the repair
// opens the store), which POSIX record locks allow.
std::unique_ptr<FileLock> lockStore(Env& env, const std::string& dir, LockMode mode);

}  // namespace maptree

#endif
