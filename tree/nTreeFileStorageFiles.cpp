/*
 * Shorter constructors delegate to the one taking options, which builds the BlockDir and hands its
 * ownership to the base.
 */
#include "tree/nTreeFileStorageFiles.h"

#include "store/blockDir.h"

namespace maptree {

NTreeFileStorageFiles::NTreeFileStorageFiles(Env& env, const std::string& path, int childCount)
    : NTreeFileStorageFiles(env, path, childCount, BlockDir::Options{}) {}

// The base constructor reports the store's openStatus, so after a failed open callers must ask
// isUsable.
NTreeFileStorageFiles::NTreeFileStorageFiles(Env& env, const std::string& path, int childCount,
                                             BlockDir::Options options)
    : NTreeFileStorage(std::make_unique<BlockDir>(env, path, options), childCount) {}

NTreeFileStorageFiles::NTreeFileStorageFiles(const std::string& path, int childCount)
    : NTreeFileStorageFiles(posixEnv(), path, childCount) {}

}  // namespace maptree
