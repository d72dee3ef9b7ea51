// The repair of a store from what its check found. It removes temporary
// files, entries with a block's name that are not regular files and every
// block file no kept node accounts for (orphans, files past the index, freed
// blocks' files); makes the index mark exactly the kept nodes used; removes
// the links the check drops (each reported with its subtree); writes a new
// empty root when the root block is no node; makes every damaged tile that
// still has children again from them; and rebuilds the ancestors of every
// tile it made again, deepest first. Each step goes through the store's own
// classes, so that blocks are replaced as the store replaces them. Every
// action is printed on standard output as "repair: ...".
//
// REQUIRES: the caller holds the store's lock exclusively, and check was
// made under that lock.
#ifndef MAPTREE_TILECHECK_STOREREPAIR_H
#define MAPTREE_TILECHECK_STOREREPAIR_H

#include "base/env.h"
#include "tilecheck/storeCheck.h"

namespace maptree {

// True when every step reached the store; false after a report.
bool repairStore(Env& env, const StoreCheck& check);

}  // namespace maptree

#endif
