// An n-ary tree whose nodes are handed out as new copies owned by the caller.
#ifndef MAPTREE_TREE_TREESTORAGE_H
#define MAPTREE_TREE_TREESTORAGE_H

#include <cstdint>
#include <memory>

#include "tree/treeNode.h"

namespace maptree {

class TreeStorage {
 public:
  explicit TreeStorage(int childCount) : childCount(childCount) {}
  virtual ~TreeStorage() = default;
  TreeStorage(const TreeStorage&) = delete;
  TreeStorage& operator=(const TreeStorage&) = delete;

  // The root node, created empty in block 0 when the store has none yet.
  // None only when the store cannot supply it.
  virtual std::unique_ptr<TreeNode> getRoot() = 0;
  virtual int getChildCount() const { return childCount; }
  // The node kept in block number, or none when that block is missing or free.
  virtual std::unique_ptr<TreeNode> getNode(int32_t number) = 0;

 protected:
  const int childCount;
};

}  // namespace maptree

#endif
