#include "tree/fileTreeNode.h"

#include <algorithm>
#include <utility>

#include "tree/nTreeFileStorage.h"

namespace maptree {

FileTreeNode::FileTreeNode(int32_t number, const int32_t* children, int32_t payloadSize,
                           const uint8_t* payloadBytes, NTreeFileStorage* owner)
    : blockNumber(number),
      childNumbers(children, children + owner->getChildCount()),
      payload(payloadSize > 0 ? payloadBytes : nullptr,
              payloadSize > 0 ? payloadBytes + payloadSize : nullptr),
      storage(owner) {}

FileTreeNode::FileTreeNode(int32_t number, const int32_t* children, std::vector<uint8_t> payloadBytes,
                           NTreeFileStorage* owner)
    : blockNumber(number),
      childNumbers(children, children + owner->getChildCount()),
      payload(std::move(payloadBytes)),
      storage(owner) {}

bool FileTreeNode::isWritable() const { return storage->isWritable(); }

std::unique_ptr<TreeNode> FileTreeNode::getChild(int i, Status* why) {
  if (!hasChild(i)) {
    return nullptr;
  }
  return storage->loadNode(childNumbers[static_cast<size_t>(i)], why);
}

int32_t FileTreeNode::getChildNumber(int i) const { return childNumbers[static_cast<size_t>(i)]; }

void FileTreeNode::copyData(uint8_t* dst) const { std::copy(payload.begin(), payload.end(), dst); }

const uint8_t* FileTreeNode::getData() const { return payload.empty() ? nullptr : payload.data(); }

bool FileTreeNode::setData(const uint8_t* src, int32_t size) {
  // assign copes with src inside the old payload: it copies before it frees.
  if (size > 0) {
    payload.assign(src, src + size);
  } else {
    payload.clear();
    payload.shrink_to_fit();
  }
  return storage->storeNode(*this);
}

TreeNode::Stager FileTreeNode::stager() const { return storage->stager(blockNumber, childNumbers); }

std::unique_ptr<TreeNode> FileTreeNode::getOrCreateChild(int i) {
  if (hasChild(i)) {
    return storage->loadNode(childNumbers[static_cast<size_t>(i)], nullptr);
  }
  std::unique_ptr<FileTreeNode> child = storage->createNode();
  if (!child) {
    // The child's block did not reach disk; recording its number would leave
    // a link to a block that is not there.
    return nullptr;
  }
  childNumbers[static_cast<size_t>(i)] = child->getNumber();
  // The child's block is written before the link to it; the block store
  // keeps that order on disk.
  if (!storage->storeNode(*this)) {
    // The link may not be on disk: the slot is not taken in this copy
    // either, so that nothing is hung below a child nobody reaches.
    childNumbers[static_cast<size_t>(i)] = 0;
    return nullptr;
  }
  if (!storage->storeNode(*child)) {
    return nullptr;
  }
  return child;
}

std::unique_ptr<TreeNode> FileTreeNode::linkNewChild(int i, const uint8_t* src, int32_t size) {
  const int32_t number = storage->reserveNumber();
  if (number < 0) {
    return nullptr;
  }
  const std::vector<int32_t> children(static_cast<size_t>(storage->getChildCount()), 0);
  childNumbers[static_cast<size_t>(i)] = number;
  return std::make_unique<FileTreeNode>(number, children.data(), size, src, storage);
}

void FileTreeNode::unlinkChild(int i) {
  int32_t& slot = childNumbers[static_cast<size_t>(i)];
  storage->releaseNumber(slot);
  slot = 0;
}

bool FileTreeNode::hasChild(int i) const { return childNumbers[static_cast<size_t>(i)] != 0; }

int32_t FileTreeNode::getDataSize() const { return static_cast<int32_t>(payload.size()); }

}  // namespace maptree
