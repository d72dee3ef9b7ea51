// The repair of a store from what its check found. It destroys nothing:
// whatever it removes or replaces goes into the store's directory "lost"
// (as LevelDB's RepairDB keeps the files it cannot place). It moves there
// temporary files, entries with a block's, a temporary's or the index's
// name that are not regular files, orphan blocks, block files past the
// index, dropped damaged tiles, a root block that is no node and an index
// that cannot be read; it keeps there a copy of every block before it
// rewrites it and of index.dat before it changes it. Freed blocks' files
// stay where they are, as the store leaves them. Then it makes the index
// mark exactly the kept nodes used; removes the links the check drops (each
// reported with its subtree); writes a new empty root when the root block is
// no node; makes every damaged tile that still has children again from them;
// and rebuilds the ancestors of every tile it made again, deepest first, all
// with the combiner of the check's map kind (the ingest's own). Each step
// goes through the store's own classes, so that blocks are replaced as the
// store replaces them.
//
// Every action is printed on standard output as "repair: ..." and the same
// lines are appended to "lost/repair.log", so that the reasons stay with
// what was moved. A name in "lost" is never reused: a later repair's
// entries get a suffix ".1", ".2", ... Moves and copies are durable (files
// and both directories synced) before the repair returns.
//
// REQUIRES: the caller holds the store's lock exclusively (shared for a dry
// run), and check was made under that lock.
#ifndef MAPTREE_TILECHECK_STOREREPAIR_H
#define MAPTREE_TILECHECK_STOREREPAIR_H

#include "base/env.h"
#include "base/logger.h"
#include "tilecheck/storeCheck.h"

namespace maptree {

// True when every step reached the store; false after a report. With
// dryRun nothing is changed or created: each action is printed as
// "dry run: ..." instead, with the text the repair would print. heldLock is
// the caller's lock of the store, borrowed for the call: the repair's own
// opening of the store takes no second one, whose release would end the
// caller's (see BlockDir::Options). Null: the repair locks the store itself.
// The store's and the codecs' lines go to log, borrowed for the call.
bool repairStore(Env& env, const StoreCheck& check, FileLock* heldLock, Logger& log, bool dryRun = false);

}  // namespace maptree

#endif
