// Stores written block by block for the publisher's whole-program tests:
// each node's child numbers and payload exactly as given, and an index that
// marks exactly those nodes used, so a test can make any store, damaged ones
// included, without the library that reads it: only the format's
// description of the bytes (format/).
#ifndef MAPTREE_TESTS_STOREWRITER_H
#define MAPTREE_TESTS_STOREWRITER_H

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"

namespace maptree {

struct StoreNode {
  int32_t number;
  std::array<int32_t, kChildCount> slots;  // child slots 0..3 (rightUp, rightDown, leftUp, leftDown)
  std::vector<uint8_t> payload;  // behind the child numbers
};

// Writes the store directory dir (created when missing); with lockFile an
// empty "lock" too, as a store that has been opened has one.
inline void writeStore(const std::string& dir, const std::vector<StoreNode>& nodes, bool lockFile = false) {
  ::mkdir(dir.c_str(), 0700);
  int32_t highest = -1;
  for (const StoreNode& n : nodes) {
    highest = std::max(highest, n.number);
  }
  std::vector<uint8_t> index(static_cast<size_t>(highest + 1), kIndexEntryFree);
  for (const StoreNode& n : nodes) {
    index[static_cast<size_t>(n.number)] = kIndexEntryUsed;
    std::vector<uint8_t> block(static_cast<size_t>(kNodeHeaderBytes), 0);
    for (int i = 0; i < kChildCount; ++i) {
      putNodeLink(block.data(), i, n.slots[static_cast<size_t>(i)]);
    }
    block.insert(block.end(), n.payload.begin(), n.payload.end());
    writeFileBytes(blockFilePath(dir, n.number), block);
  }
  writeFileBytes(indexFilePath(dir), index);
  if (lockFile) {
    writeFileBytes(lockFilePath(dir), {});
  }
}

}  // namespace maptree

#endif
