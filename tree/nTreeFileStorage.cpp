#include "tree/nTreeFileStorage.h"

#include <limits>
#include <new>
#include <string>

#include "base/check.h"
#include "base/report.h"

namespace maptree {

// The tree is where the store's results meet the bool results of the
// nodes: a failure of the store is reported here, once, with its reason.
NTreeFileStorage::NTreeFileStorage(std::unique_ptr<BlockStore> store, int n)
    : TreeStorage(n), blockStore(std::move(store)) {
  reportStatus(blockStore->openStatus());
}

bool NTreeFileStorage::sync() {
  const Status synced = blockStore->sync();
  reportStatus(synced);
  return synced.ok();
}

std::unique_ptr<TreeNode> NTreeFileStorage::getRoot() {
  // Only a block 0 that is not there at all is started afresh: anything
  // else in its place (a link, a damaged file) is left for the caller to
  // report, never replaced by an empty root that would cut off the tree.
  // A reader never writes: it has no root to read then.
  if (blockStore->isWritable() &&
      (blockStore->blockFileLength(kRootBlock) == BlockStore::kNoBlockFile || isUnfinishedRoot())) {
    storeNode(*newNode(kRootBlock));
  }
  return loadNode(kRootBlock, nullptr);
}

bool NTreeFileStorage::isUnfinishedRoot() {
  // A run stopped between the first write of the root and its index entry
  // leaves an empty root block (header only, all child numbers 0) that the
  // index does not mark used. Nothing refers to it yet, so it is started
  // afresh like a missing root. A root with content that the index does not
  // cover is damage, not an unfinished start, and is left to loadNode.
  if (blockStore->isBlockUsed(kRootBlock) || blockStore->getBlockSize(kRootBlock) != getHeaderSize()) {
    return false;
  }
  std::vector<uint8_t> block(static_cast<size_t>(getHeaderSize()), 0xff);
  const Status read = blockStore->readBlock(kRootBlock, block.data(), getHeaderSize());
  if (!read.ok()) {
    reportStatus(read);
    return false;
  }
  for (uint8_t byte : block) {
    if (byte != 0) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<TreeNode> NTreeFileStorage::getNode(int32_t number) { return loadNode(number, nullptr); }

std::string NTreeFileStorage::blockProblem(int32_t number) {
  int64_t length = 0;
  return blockProblem(number, &length);
}

std::string NTreeFileStorage::blockProblem(int32_t number, int64_t* fileLength) {
  const int64_t length = blockStore->blockFileLength(number);
  *fileLength = length;
  if (length == BlockStore::kNoBlockFile || !blockStore->isBlockUsed(number)) {
    return "missing or free block";
  }
  if (length == BlockStore::kNotABlockFile) {
    return "not a regular file";
  }
  if (length < getHeaderSize()) {
    return std::to_string(length) + " bytes, shorter than a node";
  }
  if (length > kMaxBlockBytes) {
    return std::to_string(length) + " bytes, longer than any node";
  }
  return std::string();
}

std::unique_ptr<FileTreeNode> NTreeFileStorage::loadNode(int32_t number, Status* why) {
  // A damaged block (a link, a truncated or absurdly long file, a number
  // past the index) is no node: the caller reports it and leaves its
  // subtree alone, so one bad block never stops a whole run.
  int64_t length = 0;
  const std::string problem = blockProblem(number, &length);
  // What the caller says of a block that is no node. A block whose read
  // failed (reported below) is said to be missing, as it was before the
  // reason travelled.
  const auto noNode = [&](const std::string& what) -> std::unique_ptr<FileTreeNode> {
    if (why != nullptr) {
      *why = Status::corruption("block " + std::to_string(number), what);
    }
    return nullptr;
  };
  if (!problem.empty()) {
    return noNode(problem);
  }
  // The length just looked at, between the header's and kMaxBlockBytes: a
  // second look would only cost another stat of the file.
  const int32_t blocksize = static_cast<int32_t>(length);
  std::vector<uint8_t> block;
  try {
    block.assign(static_cast<size_t>(blocksize), 0);
  } catch (const std::bad_alloc&) {
    reportError("node memory allocation failure", "block " + std::to_string(number), "out of memory");
    return nullptr;
  }
  const Status read = blockStore->readBlock(number, block.data(), blocksize);
  if (!read.ok()) {
    reportStatus(read);
    return noNode("missing or free block");
  }
  // The block's file could have been cut between the length's look and the
  // read; whatever was not read stays zero, which reads as no children.
  const int n = getChildCount();
  std::vector<int32_t> children(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    children[static_cast<size_t>(i)] = getNodeLink(block.data(), i);
  }
  // The payload keeps the block's buffer: moving it down by the header is
  // cheaper than a second buffer of the same size.
  block.erase(block.begin(), block.begin() + getHeaderSize());
  return std::make_unique<FileTreeNode>(number, children.data(), std::move(block), this);
}

bool NTreeFileStorage::storeNode(const FileTreeNode& node) {
  const int64_t size = int64_t{getHeaderSize()} + node.getDataSize();
  if (size > std::numeric_limits<int32_t>::max()) {
    reportError("block write error", "block " + std::to_string(node.getNumber()), "node too large");
    return false;
  }
  std::vector<uint8_t> block(static_cast<size_t>(size), 0);
  serializeNode(node, block.data());
  const Status written = blockStore->writeBlock(node.getNumber(), block.data(), static_cast<int32_t>(size));
  reportStatus(written);
  return written.ok();
}

TreeNode::Stager NTreeFileStorage::stager(int32_t number, const std::vector<int32_t>& links) const {
  if (!blockStore->isWritable()) {
    return TreeNode::Stager();
  }
  BlockStore* store = blockStore.get();
  const int32_t headerSize = getHeaderSize();
  return [store, number, links, headerSize](std::shared_ptr<const std::vector<uint8_t>> payload) {
    if (!payload || payload->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - headerSize)) {
      return std::shared_future<void>();  // storeNode refuses it
    }
    std::vector<uint8_t> head(static_cast<size_t>(headerSize), 0);
    for (size_t i = 0; i < links.size(); ++i) {
      putNodeLink(head.data(), static_cast<int>(i), links[i]);
    }
    return store->stageBlock(number, std::move(head), std::move(payload));
  };
}

std::unique_ptr<FileTreeNode> NTreeFileStorage::createNode() {
  const int32_t number = blockStore->allocateBlock();
  if (number < 0) {
    return nullptr;
  }
  std::unique_ptr<FileTreeNode> node = newNode(number);
  if (!storeNode(*node)) {
    return nullptr;
  }
  return node;
}

std::unique_ptr<FileTreeNode> NTreeFileStorage::newNode(int32_t number) {
  const std::vector<int32_t> children(static_cast<size_t>(getChildCount()), 0);
  return std::make_unique<FileTreeNode>(number, children.data(), 0, nullptr, this);
}

void NTreeFileStorage::serializeNode(const FileTreeNode& node, uint8_t* dst) const {
  for (int i = 0; i < getChildCount(); ++i) {
    putNodeLink(dst, i, node.getChildNumber(i));
  }
  node.copyData(dst + getHeaderSize());
}

}  // namespace maptree
