// The names in a store directory, sorted into what a store keeps there:
// blocks ("<n>", decimal without leading zeros), temporary files (a block
// number followed by ".tmp" and anything after it, as a block write leaves
// them), the index, the lock, the directory "lost" where a repair puts what
// it moves aside, and anything else. Only the names are read here; what each
// name is, is asked of the Env by the caller.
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

// The name of the directory inside a store where a repair keeps what it
// removes or replaces.
constexpr char kLostName[] = "lost";

// The block number a name stands for, or -1.
int32_t blockNumberOfName(const std::string& name);

// True for a name that starts with a block number followed by ".tmp".
bool isTemporaryName(const std::string& name);

// Lists dir through env. False with errno set when it cannot be read.
bool listStore(Env& env, const std::string& dir, StoreListing& listing);

}  // namespace maptree

#endif
