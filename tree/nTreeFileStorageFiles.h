// The tree storage over a BlockDir in a store directory: the class the map
// layer opens, with four children per node. The Env is borrowed and must
// outlive the storage.
#ifndef MAPTREE_TREE_NTREEFILESTORAGEFILES_H
#define MAPTREE_TREE_NTREEFILESTORAGEFILES_H

#include <string>

#include "base/env.h"
#include "store/blockDir.h"
#include "tree/nTreeFileStorage.h"

namespace maptree {

class NTreeFileStorageFiles final : public NTreeFileStorage {
 public:
  // Opens or starts the store in the existing directory path; see BlockDir.
  NTreeFileStorageFiles(Env& env, const std::string& path, int childCount);
  NTreeFileStorageFiles(Env& env, const std::string& path, int childCount, BlockDir::Options options);
  // The same on the real file system.
  NTreeFileStorageFiles(const std::string& path, int childCount);
};

}  // namespace maptree

#endif
