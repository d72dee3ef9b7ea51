#include "tree/nTreeFileStorageFiles.h"

#include "store/blockDir.h"

namespace maptree {

NTreeFileStorageFiles::NTreeFileStorageFiles(Env& env, const std::string& path, int childCount)
    : NTreeFileStorage(std::make_unique<BlockDir>(env, path), childCount) {}

NTreeFileStorageFiles::NTreeFileStorageFiles(const std::string& path, int childCount)
    : NTreeFileStorageFiles(posixEnv(), path, childCount) {}

}  // namespace maptree
