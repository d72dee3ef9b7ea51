#include "tree/nTreeFileStorageFiles.h"

#include "store/blockDir.h"

namespace maptree {

NTreeFileStorageFiles::NTreeFileStorageFiles(const std::string& path, int childCount)
    : NTreeFileStorage(std::make_unique<BlockDir>(path), childCount) {}

}  // namespace maptree
