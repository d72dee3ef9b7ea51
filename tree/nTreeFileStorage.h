// A tree storage that keeps each node in one block of a BlockStore, which it
// owns, laid out as format/nodeLayout.h says: the n child links followed by
// the payload. The root is block 0. Nodes are never cached; every node is a fresh copy.
// Tests give it a block store of their own; NTreeFileStorageFiles opens the
// store of a directory. The store returns its failures (Status); the tree
// reports each where it meets the bool results of the nodes, once, and the
// store's openStatus when it is made.
#ifndef MAPTREE_TREE_NTREEFILESTORAGE_H
#define MAPTREE_TREE_NTREEFILESTORAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/limits.h"
#include "format/nodeLayout.h"
#include "store/blockStore.h"
#include "tree/fileTreeNode.h"
#include "tree/treeStorage.h"

namespace maptree {

class NTreeFileStorage : public TreeStorage {
 public:
  // The root in block 0. When block 0 has no file, or holds an empty root
  // that the index does not mark used (a run stopped between writing the
  // first root and its index entry), a new empty root is written first,
  // in a writable store only. None when block 0 is marked free and holds
  // more than an empty root, and in a store opened for reading also when
  // it would have been written.
  std::unique_ptr<TreeNode> getRoot() override;
  std::unique_ptr<TreeNode> getNode(int32_t number) override;

  // The child links in front of every payload (format/nodeLayout.h).
  int32_t getHeaderSize() const { return nodeHeaderBytes(getChildCount()); }
  // The node in block number, or none when its file is missing, the block
  // is free or outside the index, or the block is damaged: not a regular
  // file, shorter than the header of child numbers, or longer than
  // kMaxBlockBytes (format/limits.h; see blockProblem). Nothing is reported
  // here but a failed read of the block. *why (when given) receives "block
  // <n>: <blockProblem>" when it gives none.
  virtual std::unique_ptr<FileTreeNode> loadNode(int32_t number, Status* why);
  // Why loadNode(number) gives none: "missing or free block", "not a
  // regular file", "<n> bytes, shorter than a node" or "<n> bytes, longer
  // than any node"; empty when it gives a node.
  std::string blockProblem(int32_t number);
  // The same, with the block file's length (BlockStore::blockFileLength)
  // in *length.
  std::string blockProblem(int32_t number, int64_t* length);
  // Writes the node's whole block; true when it reached disk.
  virtual bool storeNode(const FileTreeNode& node);
  // Writes ahead, from any thread, the block that storeNode would write
  // for node number with these links and the payload it is given (see
  // TreeNode::stager). Empty for a store that may not write.
  TreeNode::Stager stager(int32_t number, const std::vector<int32_t>& links) const;
  // An empty node in the lowest free block, written header-only; none when
  // no block could be allocated or written.
  virtual std::unique_ptr<FileTreeNode> createNode();
  // The lowest free block number, held for a node that is written later
  // (BlockStore::reserveBlock); -1 when none can be had. releaseNumber gives
  // it back when it was never written.
  int32_t reserveNumber() { return blockStore->reserveBlock(); }
  void releaseNumber(int32_t number) { blockStore->releaseBlock(number); }
  // An empty node for number, in memory only.
  virtual std::unique_ptr<FileTreeNode> newNode(int32_t number);
  // Lays the node's block into dst, which holds getHeaderSize() +
  // node.getDataSize() bytes.
  virtual void serializeNode(const FileTreeNode& node, uint8_t* dst) const;

  // False when the block store could not be opened.
  bool isUsable() const { return blockStore->isUsable(); }
  // False when it was opened for reading only (BlockStore::isWritable).
  bool isWritable() const { return blockStore->isWritable(); }
  // BlockStore::sync: every node written so far is durable. False after a
  // report.
  bool sync();

  // Takes ownership of blockStore; childCount children per node.
  NTreeFileStorage(std::unique_ptr<BlockStore> blockStore, int childCount);

 private:
  bool isUnfinishedRoot();

  std::unique_ptr<BlockStore> blockStore;
};

}  // namespace maptree

#endif
