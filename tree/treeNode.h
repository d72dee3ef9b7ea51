// One node of an n-ary tree: the block numbers of its n children and an
// opaque payload. A node is an independent in-memory copy owned by whoever
// received it; changes are written to the store at once, never on destruction.
#ifndef MAPTREE_TREE_TREENODE_H
#define MAPTREE_TREE_TREENODE_H

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "base/status.h"

namespace maptree {

class TreeNode {
 public:
  TreeNode() = default;
  virtual ~TreeNode() = default;
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // A new copy of the child in slot i, or none when the slot is empty or its
  // block is missing, free or damaged; *why (when given) then says why for
  // a slot that is not empty ("block <n>: <what is wrong>"), so that the
  // caller's report needs no second look at the store.
  virtual std::unique_ptr<TreeNode> getChild(int i, Status* why) = 0;
  std::unique_ptr<TreeNode> getChild(int i) { return getChild(i, nullptr); }
  // The block number in slot i; 0 means no child.
  virtual int32_t getChildNumber(int i) const = 0;
  // Copies getDataSize() payload bytes to dst.
  virtual void copyData(uint8_t* dst) const = 0;
  // The node's own payload bytes, or nullptr when the payload is empty. Valid
  // until the next setData on this node or its destruction.
  virtual const uint8_t* getData() const = 0;
  // The payload, taken out of the node, which is left without one: for a
  // reader that keeps the bytes and drops the node. The default copies.
  virtual std::vector<uint8_t> takeData() {
    const uint8_t* data = getData();
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + getDataSize());
  }
  // Replaces the payload with size bytes from src and rewrites the node's
  // block at once. Returns true when the block reached the store; on false
  // (reported by the tree, with the store's reason) the in-memory copy holds the new payload and the
  // store may still hold the old one.
  virtual bool setData(const uint8_t* src, int32_t size) = 0;
  // Writes ahead, from any thread, the block that setData of a payload
  // would write with the node's links as they are at this call, so that
  // setData of that payload costs its thread less (BlockStore::stageBlock);
  // what it stages takes effect only through that setData, and the result
  // (when valid) is ready once the staging has ended. Empty when the node's
  // store cannot. It borrows the storage, which must outlive it.
  using Stager = std::function<std::shared_future<void>(std::shared_ptr<const std::vector<uint8_t>> payload)>;
  virtual Stager stager() const { return Stager(); }
  // The child in slot i; when the slot is empty, a new empty child is created
  // in the lowest free block and recorded in slot i (three block writes: the
  // child, this node, the child again). None when the child cannot be had;
  // a child whose block or whose link in this node could not be written is
  // not recorded in this copy.
  virtual std::unique_ptr<TreeNode> getOrCreateChild(int i) = 0;
  // A new child for the empty slot i, made in memory with size bytes of
  // payload from src (none when size is 0): its number is held for it in
  // the store and recorded in slot i of this copy only. Nothing is written:
  // the caller stores the child (setData) and then this node, whose block
  // then carries the link, so the link never reaches the disk before the
  // child. None when no number can be had. REQUIRES: !hasChild(i).
  virtual std::unique_ptr<TreeNode> linkNewChild(int i, const uint8_t* src, int32_t size) = 0;
  // Empties slot i of this copy, for a child made by linkNewChild whose
  // block could not be written; its number is given back when it was never
  // written. Nothing is written.
  virtual void unlinkChild(int i) = 0;
  virtual bool hasChild(int i) const = 0;
  virtual int32_t getDataSize() const = 0;
  // False when the node's store was opened for reading only: setData and
  // the creation of children would be refused, so a caller that writes
  // only in passing (a tile's first header) leaves the node as it is.
  virtual bool isWritable() const = 0;
};

}  // namespace maptree

#endif
