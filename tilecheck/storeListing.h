// The names in a store directory, sorted into what a store keeps there:
// blocks ("<n>", decimal without leading zeros), temporary files (a block
// number followed by ".tmp" and anything after it, as a block write leaves
// them), the index, the lock and anything else. Only the names are read
// here (readdir); what each name is goes through the Env.
#ifndef MAPTREE_TILECHECK_STORELISTING_H
#define MAPTREE_TILECHECK_STORELISTING_H

#include <cstdint>
#include <string>
#include <vector>

namespace maptree {

struct StoreListing {
  std::vector<int32_t> blocks;            // ascending
  std::vector<std::string> temporaries;   // names, sorted
  std::vector<std::string> others;        // names, sorted
  bool hasIndex = false;
};

// The block number a name stands for, or -1.
int32_t blockNumberOfName(const std::string& name);

// True for a name that starts with a block number followed by ".tmp".
bool isTemporaryName(const std::string& name);

// Lists dir. False with errno set when it cannot be read.
bool listStore(const std::string& dir, StoreListing& listing);

}  // namespace maptree

#endif
