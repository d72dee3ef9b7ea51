#include "tilecheck/storeRepair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "base/report.h"
#include "map/averagingCombiner.h"
#include "map/mapTile.h"
#include "map/tileNodeHeader.h"
#include "store/blockIndex.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

constexpr int kChildCount = 4;

bool removeEntry(Env& env, const std::string& path, const std::string& what) {
  if (!env.removeFile(path) && errno != ENOENT) {
    reportSystemError("cannot remove " + what, path);
    return false;
  }
  std::printf("repair: removed %s %s\n", what.c_str(), path.c_str());
  return true;
}

// Step 1: every file that has no place in the repaired store goes.
bool removeStrayFiles(Env& env, const StoreCheck& check) {
  bool ok = true;
  for (const std::string& name : check.temporaries) {
    ok = removeEntry(env, check.dir + "/" + name, "temporary file") && ok;
  }
  for (const std::string& name : check.notRegular) {
    ok = removeEntry(env, check.dir + "/" + name, "entry that is not a regular file") && ok;
  }
  for (const int32_t number : check.orphans) {
    if (number == 0) continue;  // the root is written again below
    if (env.fileSize(check.blockPath(number)) >= 0) {
      ok = removeEntry(env, check.blockPath(number), "orphan block") && ok;
    }
  }
  for (const int32_t number : check.uncovered) {
    if (number == 0) continue;
    ok = removeEntry(env, check.blockPath(number), "block file past the index") && ok;
  }
  for (const int32_t number : check.freeFiles) {
    if (number == 0) continue;
    ok = removeEntry(env, check.blockPath(number), "file of free block") && ok;
  }
  // Dropped tiles, and blocks below a dropped link, are orphans or free
  // already; a dropped damaged tile's file is removed here.
  for (const CheckedNode& node : check.nodes) {
    if (!node.kept) ok = removeEntry(env, check.blockPath(node.number), "damaged tile") && ok;
  }
  return ok;
}

// Step 2: the index marks the kept nodes used and nothing else.
bool rewriteIndex(Env& env, const StoreCheck& check) {
  const std::string path = check.dir + "/index.dat";
  bool ok = true;
  if (!check.indexProblem.empty()) {
    // What cannot be read as the index (a link, a FIFO, a broken file) is
    // replaced by a new one.
    ok = removeEntry(env, path, "unreadable index") && ok;
  }
  BlockIndex index(env, path);
  if (!index.isOpen()) {
    return false;  // reported by the index
  }
  for (const CheckedNode& node : check.nodes) {
    if (node.kept && !index.isUsed(node.number)) {
      ok = index.setEntry(node.number, 1) && ok;
      std::printf("repair: marked block %d used in the index\n", node.number);
    }
  }
  for (const int32_t number : check.orphans) {
    if (number != 0 && index.isUsed(number)) {
      ok = index.setEntry(number, 0) && ok;
      std::printf("repair: freed orphan block %d\n", number);
    }
  }
  for (const CheckedNode& node : check.nodes) {
    if (!node.kept && index.isUsed(node.number)) {
      ok = index.setEntry(node.number, 0) && ok;
      std::printf("repair: freed block %d of a dropped tile\n", node.number);
    }
  }
  if (!check.rootProblem.empty() || check.emptyStore) {
    ok = index.setEntry(0, 1) && ok;
  }
  return ok;
}

// The 32-byte header of a tile without pixels, at full scale.
std::vector<uint8_t> emptyTileHeader() {
  TileNodeHeader header;
  header.scaleX = 2.0;
  header.scaleY = 2.0;
  std::vector<uint8_t> bytes(TileNodeHeader::kSize, 0);
  encodeTileNodeHeader(header, bytes.data(), TileNodeHeader::kSize);
  return bytes;
}

// Writes the node of block number with the given child links and its
// payload as stored.
bool storeLinks(NTreeFileStorage& storage, int32_t number, const std::array<int32_t, 4>& children) {
  std::unique_ptr<FileTreeNode> node = storage.loadNode(number);
  if (!node) {
    reportError("cannot repair tile", "block " + std::to_string(number), "the block cannot be loaded");
    return false;
  }
  const FileTreeNode changed(number, children.data(), node->getDataSize(), node->getData(), &storage);
  return storage.storeNode(changed);
}

// Makes the tile of node again from its present children.
bool rebuildTile(NTreeFileStorage& storage, const StoreCheck& check, const CheckedNode& node,
                 const PixelCombiner& combiner, const std::shared_ptr<TileScratch>& scratch) {
  std::unique_ptr<FileTreeNode> treeNode = storage.loadNode(node.number);
  if (!treeNode) {
    reportError("cannot repair tile", "block " + std::to_string(node.number), "the block cannot be loaded");
    return false;
  }
  bool ok = true;
  if (!node.tile.sound) {
    // Its pixels are lost: it starts again as a tile without pixels, whose
    // quadrants without a child come out black.
    const std::vector<uint8_t> header = emptyTileHeader();
    ok = treeNode->setData(header.data(), TileNodeHeader::kSize);
  }
  const MapKind& kind = check.kind;
  MapTile tile(node.rect, std::move(treeNode), kind.depth, 2.0, 2.0, kind.compression, node.number, scratch);
  std::array<std::unique_ptr<MapTile>, kChildCount> children;
  std::array<const MapTile*, kChildCount> present{};
  int count = 0;
  for (int i = 0; i < kChildCount; ++i) {
    if (!tile.hasChild(i)) continue;
    children[static_cast<size_t>(i)] = tile.childTile(i);
    present[static_cast<size_t>(i)] = children[static_cast<size_t>(i)].get();
    if (!children[static_cast<size_t>(i)]) {
      reportError("cannot repair tile", "block " + std::to_string(tile.getChildNumber(i)), "the child cannot be loaded");
      ok = false;
    } else {
      ++count;
    }
  }
  ok = tile.rebuild(combiner, PixelSize{kind.tileWidth, kind.tileHeight}, present, nullptr) && ok;
  std::printf("repair: %s block %d from its %d children\n", node.tile.sound ? "rebuilt" : "made damaged tile",
              node.number, count);
  return ok;
}

}  // namespace

bool repairStore(Env& env, const StoreCheck& check) {
  if (!check.listed) {
    return false;
  }
  bool ok = removeStrayFiles(env, check);
  ok = rewriteIndex(env, check) && ok;

  NTreeFileStorageFiles storage(env, check.dir, kChildCount);
  if (!storage.isUsable()) {
    return false;  // reported by the store
  }
  if (!check.rootProblem.empty()) {
    ok = storage.storeNode(*storage.newNode(0)) && ok;
    std::printf("repair: wrote a new empty root block %s (%s)\n", check.blockPath(0).c_str(),
                check.rootProblem.c_str());
  }

  // Links to drop, by parent; dropped tiles themselves are not written.
  std::set<int32_t> relinked;
  for (const DroppedLink& link : check.droppedLinks) {
    if (link.parent < 0 || !check.isKept(link.parent)) continue;
    relinked.insert(link.parent);
    std::printf("repair: dropped the subtree of block %d, linked by block %d slot %d: %s\n", link.child,
                link.parent, link.slot, link.reason.c_str());
  }
  for (const int32_t parent : relinked) {
    ok = storeLinks(storage, parent, check.nodes[check.nodeAt.at(parent)].children) && ok;
  }

  // Tiles to make again: the damaged ones that are kept (they have
  // children, or are the root), and every ancestor of one, deepest first.
  std::set<std::pair<int32_t, int32_t>> remake;  // (-level, number)
  for (const CheckedNode& node : check.nodes) {
    if (!node.kept || node.tile.sound) continue;
    for (const CheckedNode* at = &node;; at = &check.nodes[check.nodeAt.at(at->parent)]) {
      remake.insert({-at->level, at->number});
      if (at->parent < 0) break;
    }
  }
  const MapKind& kind = check.kind;
  const AveragingCombiner combiner(kind.depth / 8);
  auto scratch = std::make_shared<TileScratch>();
  for (const auto& entry : remake) {
    const CheckedNode& node = check.nodes[check.nodeAt.at(entry.second)];
    if (node.number == 0 && !node.tile.sound &&
        std::none_of(node.children.begin(), node.children.end(), [](int32_t c) { return c != 0; })) {
      // A damaged root without children becomes an empty tile.
      std::unique_ptr<FileTreeNode> root = storage.loadNode(0);
      const std::vector<uint8_t> header = emptyTileHeader();
      ok = root && root->setData(header.data(), TileNodeHeader::kSize) && ok;
      std::printf("repair: made the damaged root block 0 an empty tile\n");
      continue;
    }
    ok = rebuildTile(storage, check, node, combiner, scratch) && ok;
  }
  if (!check.rootProblem.empty() || check.emptyStore) {
    // The new root receives its tile header as every map opening gives it.
    std::unique_ptr<TreeNode> root = storage.getRoot();
    ok = root && MapTile(WorldRect{0.0, 0.0, 1.0, 1.0}, std::move(root), kind.depth, 2.0, 2.0, kind.compression, 0,
                         scratch)
                     .initialHeaderStored() &&
         ok;
  }
  return ok;
}

}  // namespace maptree
