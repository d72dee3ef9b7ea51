// The node of an NTreeFileStorage: a copy of one node block. The storage
// that made it is not owned and must outlive the node.
#ifndef MAPTREE_TREE_FILETREENODE_H
#define MAPTREE_TREE_FILETREENODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tree/treeNode.h"

namespace maptree {

class NTreeFileStorage;

class FileTreeNode final : public TreeNode {
 public:
  // Copies childCount child numbers from children and payloadSize bytes from
  // payload (which may be null when payloadSize is 0).
  FileTreeNode(int32_t blockNumber, const int32_t* children, int32_t payloadSize,
               const uint8_t* payload, NTreeFileStorage* storage);
  // The same, taking over payload instead of copying it.
  FileTreeNode(int32_t blockNumber, const int32_t* children, std::vector<uint8_t> payload,
               NTreeFileStorage* storage);

  using TreeNode::getChild;
  std::unique_ptr<TreeNode> getChild(int i, Status* why) override;
  int32_t getChildNumber(int i) const override;
  void copyData(uint8_t* dst) const override;
  const uint8_t* getData() const override;
  std::vector<uint8_t> takeData() override { return std::move(payload); }
  bool setData(const uint8_t* src, int32_t size) override;
  std::unique_ptr<TreeNode> getOrCreateChild(int i) override;
  std::unique_ptr<TreeNode> linkNewChild(int i, const uint8_t* src, int32_t size) override;
  void unlinkChild(int i) override;
  bool hasChild(int i) const override;
  int32_t getDataSize() const override;
  bool isWritable() const override;
  Stager stager() const override;

  int32_t getNumber() const { return blockNumber; }

 private:
  int32_t blockNumber;
  std::vector<int32_t> childNumbers;
  std::vector<uint8_t> payload;
  NTreeFileStorage* storage;
};

}  // namespace maptree

#endif
