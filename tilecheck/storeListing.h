// The names in a store directory, sorted into what a store keeps there
// (format/storeFiles.h names them): blocks, temporary files, the index, the
// lock, the directory "lost" where a repair puts what it moves aside, and
// anything else. Only the names are read here; what each name is, is asked
// of the Env by the caller.
#ifndef MAPTREE_TILECHECK_STORELISTING_H
#define MAPTREE_TILECHECK_STORELISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/env.h"

namespace maptree {

struct StoreListing {
  std::vector<int32_t> blocks;            // ascending
  std::vector<std::string> temporaries;   // names, sorted
  std::vector<std::string> others;        // names, sorted
  bool hasIndex = false;
  bool hasLost = false;
};

// Lists dir through env. False with errno set when it cannot be read.
bool listStore(Env& env, const std::string& dir, StoreListing& listing);

}  // namespace maptree

#endif
