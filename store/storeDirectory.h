// What a directory named as a tile store holds before a program opens it:
// nothing yet, a store (its index file), or files of something else, which
// a program must refuse rather than write blocks among them.
#ifndef MAPTREE_STORE_STOREDIRECTORY_H
#define MAPTREE_STORE_STOREDIRECTORY_H

#include <string>

#include "base/status.h"

namespace maptree {

enum class StoreDirectory {
  kMissing,     // no such entry: a store may be started there
  kEmpty,       // an empty directory, or one holding only the store's lock
                // file (a store being started): a store may be started there
  kStore,       // holds the index file (format/storeFiles.h): a store to open
  kForeign,     // holds entries but no index file: not ours
  kUnreadable,  // not a directory, or its entries cannot be listed
};

// Looks at path without changing anything.
StoreDirectory inspectStoreDirectory(const std::string& path);

// Why a kForeign or kUnreadable directory is refused as a store, naming path
// ("Refusing store directory: <path>: ..."); ok for the other states.
Status storeDirectoryRefusal(const std::string& path, StoreDirectory state);

}  // namespace maptree

#endif
