#include "tilecheck/storeRepair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "base/report.h"
#include "format/childGeometry.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "format/tileNodeHeader.h"
#include "map/mapTile.h"
#include "store/blockIndex.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

constexpr char kLogName[] = "repair.log";

// What the repair moves aside and the lines it prints. Nothing is moved
// before "lost" exists and is durable, and nothing is ever removed: a move
// that cannot be made leaves the entry where it was (and the repair fails).
class Repair {
 public:
  Repair(Env& env, const StoreCheck& check, bool dryRun)
      : env(env), check(check), dryRun(dryRun), lostDir(check.dir + "/" + kLostDirName) {}

  bool isDryRun() const { return dryRun; }

  // Prints "repair: text" (or "dry run: text") and keeps it for the log.
  void say(const std::string& text) {
    const std::string line = std::string(dryRun ? "dry run: " : "repair: ") + text;
    std::printf("%s\n", line.c_str());
    log.push_back(line);
  }

  // Moves the entry name of the store directory, whatever it is (a file, a
  // directory, a link, a FIFO), into lost under a name not used there yet.
  bool moveAside(const std::string& name, const std::string& why) {
    const std::string from = check.dir + "/" + name;
    if (dryRun) {
      if (env.pathType(from) != PathType::kMissing) say("move " + from + " to " + lostDir + "/: " + why);
      return true;
    }
    std::string target;
    if (!lostReady() || !freeName(name, target)) return false;
    if (!env.renameFile(from, lostDir + "/" + target)) {
      if (errno == ENOENT) return true;  // gone already: nothing to keep
      reportSystemError("cannot move aside " + why, from);
      return false;
    }
    changed = true;
    say("moved " + from + " to " + lostDir + "/" + target + ": " + why);
    return true;
  }

  // Keeps a copy of the regular file name in lost before the repair
  // rewrites it; once per name (the first copy holds the bytes as the
  // check found them).
  bool keepCopy(const std::string& name, const std::string& why) {
    if (!copied.insert(name).second) return true;
    const std::string from = check.dir + "/" + name;
    if (dryRun) {
      if (env.pathType(from) != PathType::kMissing) say("keep a copy of " + from + " in " + lostDir + "/: " + why);
      return true;
    }
    std::vector<uint8_t> bytes;
    if (!readWhole(from, bytes)) {
      if (errno == ENOENT) return true;
      reportSystemError("cannot keep a copy of " + why, from);
      return false;
    }
    std::string target;
    if (!lostReady() || !freeName(name, target)) return false;
    const std::string to = lostDir + "/" + target;
    if (!writeWhole(to, bytes, OpenMode::kCreateNew)) {
      reportSystemError("cannot keep a copy of " + why, to);
      return false;
    }
    // The copy's name must be durable before the block or the index is
    // written over: a power cut must not take both the old bytes and the
    // copy.
    if (!env.syncDirectory(lostDir)) {
      reportSystemError("cannot sync directory", lostDir);
      return false;
    }
    changed = true;
    say("kept a copy of " + from + " as " + to + ": " + why);
    return true;
  }

  // Appends the lines of this repair to lost/repair.log and makes the moves,
  // the copies and the log durable. Nothing to do for a repair that changed
  // nothing, or a dry run.
  bool finish() {
    if (dryRun || log.empty()) return true;
    if (!lostReady()) return false;
    const std::string path = lostDir + "/" + kLogName;
    std::string text = "repair of " + check.dir + "\n";
    for (const std::string& line : log) text += line + "\n";
    std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kReadWrite, 0644, PathKind::kStoreFile);
    const int64_t end = file ? file->size() : -1;
    const bool written = end >= 0 && file->writeAt(end, text.data(), text.size()) == static_cast<int64_t>(text.size()) &&
                         file->sync() && file->close();
    if (!written) {
      reportSystemError("cannot write the repair's log", path);
    }
    bool synced = env.syncDirectory(lostDir);
    if (!synced) reportSystemError("cannot sync directory", lostDir);
    if (changed && !env.syncDirectory(check.dir)) {
      reportSystemError("cannot sync directory", check.dir);
      synced = false;
    }
    return written && synced;
  }

 private:
  // Creates lost when it is missing, durable in the store directory before
  // anything is put into it.
  bool lostReady() {
    if (haveLost) return true;
    const PathType type = env.pathType(lostDir);
    if (type == PathType::kMissing) {
      if (!env.createDirectory(lostDir, 0777)) {
        reportSystemError("cannot create the directory for what the repair moves aside", lostDir);
        return false;
      }
      if (!env.syncDirectory(check.dir)) {
        reportSystemError("cannot sync directory", check.dir);
        return false;
      }
    } else if (type != PathType::kDirectory) {
      errno = type == PathType::kError ? errno : ENOTDIR;
      reportSystemError("cannot keep what the repair moves aside", lostDir);
      return false;
    }
    haveLost = true;
    return true;
  }

  // name, or name.1, name.2, ... : the first that lost does not hold. The
  // caller holds the store's lock exclusively, so no other run takes it.
  bool freeName(const std::string& name, std::string& target) {
    target = name;
    for (int n = 1;; ++n) {
      const PathType type = env.pathType(lostDir + "/" + target);
      if (type == PathType::kMissing) return true;
      if (type == PathType::kError) {
        reportSystemError("cannot look into", lostDir + "/" + target);
        return false;
      }
      target = name + "." + std::to_string(n);
    }
  }

  bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
    if (!file) return false;
    const int64_t size = file->size();
    if (size < 0) return false;
    bytes.resize(static_cast<size_t>(size));
    return size == 0 || file->readAt(0, bytes.data(), bytes.size()) == size;
  }

  bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes, OpenMode mode) {
    std::unique_ptr<EnvFile> file = env.openFile(path, mode, 0644, PathKind::kStoreFile);
    return file && (bytes.empty() || file->writeAt(0, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size())) &&
           file->sync() && file->close();
  }

  Env& env;
  const StoreCheck& check;
  const bool dryRun;
  const std::string lostDir;
  bool haveLost = false;
  bool changed = false;  // an entry of the store directory was moved or added
  std::set<std::string> copied;
  std::vector<std::string> log;
};

// Step 1: every entry that has no place in the repaired store goes into
// lost. A free block's file stays: the store leaves those by design.
bool moveStrays(Repair& repair, const StoreCheck& check) {
  bool ok = true;
  for (const std::string& name : check.temporaries) {
    ok = repair.moveAside(name, "a temporary file left behind") && ok;
  }
  for (const std::string& name : check.notRegular) {
    ok = repair.moveAside(name, "not a regular file where a block belongs") && ok;
  }
  const std::string rootName = blockFileName(kRootBlock);
  if (!check.rootProblem.empty() &&
      std::find(check.notRegular.begin(), check.notRegular.end(), rootName) == check.notRegular.end()) {
    // A root block that is no node (too short) makes way for a new root.
    ok = repair.moveAside(rootName, check.rootProblem) && ok;
  }
  for (const int32_t number : check.orphans) {
    if (number == kRootBlock) continue;  // the root is written again below
    ok = repair.moveAside(blockFileName(number), "orphan block, marked used but reached by no link") && ok;
  }
  for (const int32_t number : check.uncovered) {
    if (number == kRootBlock) continue;
    ok = repair.moveAside(blockFileName(number), "a block file past the end of the index") && ok;
  }
  // Dropped tiles, and blocks below a dropped link, are orphans or free
  // already; a dropped damaged tile's file goes here.
  for (const CheckedNode& node : check.nodes) {
    if (!node.kept) {
      ok = repair.moveAside(blockFileName(node.number), "damaged tile without children: " + node.tile.problem) && ok;
    }
  }
  return ok;
}

// Step 2: the index marks the kept nodes used and nothing else. An index
// that cannot be read goes into lost and a new one is made; one that is
// changed is copied into lost first.
bool rewriteIndex(Repair& repair, Env& env, const StoreCheck& check, Logger& log) {
  const std::string path = indexFilePath(check.dir);
  const bool unreadable = !check.indexProblem.empty();
  // The entries as they stand: none for an index that is made anew.
  const std::vector<uint8_t> noEntries;
  const std::vector<uint8_t>& entries = unreadable ? noEntries : check.index;
  const auto used = [&](int32_t number) {
    return number >= 0 && static_cast<size_t>(number) < entries.size() &&
           entries[static_cast<size_t>(number)] != kIndexEntryFree;
  };
  std::vector<std::pair<int32_t, uint8_t>> changes;
  std::vector<std::string> lines;
  for (const CheckedNode& node : check.nodes) {
    if (node.kept && !used(node.number)) {
      changes.push_back({node.number, kIndexEntryUsed});
      lines.push_back("marked block " + std::to_string(node.number) + " used in the index");
    }
  }
  for (const int32_t number : check.orphans) {
    if (number != kRootBlock && used(number)) {
      changes.push_back({number, kIndexEntryFree});
      lines.push_back("freed orphan block " + std::to_string(number));
    }
  }
  for (const CheckedNode& node : check.nodes) {
    if (!node.kept && used(node.number)) {
      changes.push_back({node.number, kIndexEntryFree});
      lines.push_back("freed block " + std::to_string(node.number) + " of a dropped tile");
    }
  }
  if ((!check.rootProblem.empty() || check.emptyStore) && !used(kRootBlock)) {
    changes.push_back({kRootBlock, kIndexEntryUsed});
  }
  bool ok = true;
  if (unreadable) {
    // What cannot be read as the index (a directory, a FIFO, a broken
    // file) is replaced by a new one.
    ok = repair.moveAside(kIndexFileName, "the index cannot be read: " + check.indexProblem) && ok;
  } else if (!changes.empty() && !check.indexMissing) {
    ok = repair.keepCopy(kIndexFileName, "the index before the repair changed it") && ok;
  }
  if (!ok) {
    return false;  // the index stays as it is
  }
  if (repair.isDryRun()) {
    for (const std::string& line : lines) repair.say(line);
    return true;
  }
  if (changes.empty() && !unreadable && !check.indexMissing) {
    return true;
  }
  BlockIndex index(env, path, IndexAccess::kReadWrite, log);
  reportStatus(index.openStatus());
  if (!index.isOpen()) {
    return false;
  }
  Status written;
  for (const auto& change : changes) {
    written = written.also(index.setEntry(change.first, change.second));
  }
  reportStatus(written);
  for (const std::string& line : lines) repair.say(line);
  const Status synced = index.sync();
  reportStatus(synced);
  return written.ok() && synced.ok() && ok;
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
bool storeLinks(NTreeFileStorage& storage, int32_t number, const std::array<int32_t, kChildCount>& children) {
  std::unique_ptr<FileTreeNode> node = storage.loadNode(number, nullptr);
  if (!node) {
    reportError("cannot repair tile", "block " + std::to_string(number), "the block cannot be loaded");
    return false;
  }
  const FileTreeNode changed(number, children.data(), node->getDataSize(), node->getData(), &storage);
  return storage.storeNode(changed);
}

// Makes the tile of node again from its present children; returns how many
// were present in count.
bool rebuildTile(NTreeFileStorage& storage, const StoreCheck& check, const CheckedNode& node,
                 const PixelCombiner& combiner, const std::shared_ptr<TileScratch>& scratch, int& count) {
  count = 0;
  std::unique_ptr<FileTreeNode> treeNode = storage.loadNode(node.number, nullptr);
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
  return tile.rebuild(combiner, kind.tileSize(), present, nullptr) && ok;
}

int childCount(const CheckedNode& node) {
  return static_cast<int>(std::count_if(node.children.begin(), node.children.end(), [](int32_t c) { return c != 0; }));
}

}  // namespace

bool repairStore(Env& env, const StoreCheck& check, FileLock* heldLock, Logger& log, bool dryRun) {
  if (!check.listed) {
    return false;
  }
  Repair repair(env, check, dryRun);
  if (dryRun) {
    std::printf("dry run: what a repair of %s would do; nothing is changed\n", check.dir.c_str());
  }
  bool ok = moveStrays(repair, check);
  ok = rewriteIndex(repair, env, check, log) && ok;
  if (!ok && !dryRun) {
    // What could not be moved aside is still in the way: the store is
    // written no further.
    repair.finish();
    return false;
  }

  std::unique_ptr<NTreeFileStorageFiles> storage;
  if (!dryRun) {
    BlockDir::Options options;
    options.heldLock = heldLock;
    options.log = &log;
    storage = std::make_unique<NTreeFileStorageFiles>(env, check.dir, kChildCount, options);
    if (!storage->isUsable()) {
      repair.finish();
      return false;  // reported by the store
    }
  }
  if (!check.rootProblem.empty()) {
    if (storage) ok = storage->storeNode(*storage->newNode(kRootBlock)) && ok;
    repair.say("wrote a new empty root block " + check.blockPath(kRootBlock) + " (" + check.rootProblem + ")");
  }

  // Links to drop, by parent; dropped tiles themselves are not written.
  std::set<int32_t> relinked;
  for (const DroppedLink& link : check.droppedLinks) {
    if (link.parent < 0 || !check.isKept(link.parent)) continue;
    relinked.insert(link.parent);
    repair.say("dropped the subtree of block " + std::to_string(link.child) + ", linked by block " +
               std::to_string(link.parent) + " slot " + std::to_string(link.slot) + ": " + link.reason);
  }
  for (const int32_t parent : relinked) {
    const bool kept =
        repair.keepCopy(blockFileName(parent), "block " + std::to_string(parent) + " before its links were dropped");
    ok = kept && ok;
    if (kept && storage) ok = storeLinks(*storage, parent, check.nodes[check.nodeAt.at(parent)].children) && ok;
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
  const std::unique_ptr<PixelCombiner> combiner = kind.makeCombiner();
  auto scratch = std::make_shared<TileScratch>();
  scratch->log = &log;
  for (const auto& entry : remake) {
    const CheckedNode& node = check.nodes[check.nodeAt.at(entry.second)];
    const bool kept = repair.keepCopy(blockFileName(node.number), node.tile.sound
                                                                  ? "tile before it was rebuilt from its children"
                                                                  : "damaged tile before it was made again");
    ok = kept && ok;
    if (!kept) continue;
    if (node.number == kRootBlock && !node.tile.sound && childCount(node) == 0) {
      // A damaged root without children becomes an empty tile.
      if (storage) {
        std::unique_ptr<FileTreeNode> root = storage->loadNode(kRootBlock, nullptr);
        const std::vector<uint8_t> header = emptyTileHeader();
        ok = root && root->setData(header.data(), TileNodeHeader::kSize) && ok;
      }
      repair.say("made the damaged root block 0 an empty tile");
      continue;
    }
    int count = childCount(node);
    if (storage) ok = rebuildTile(*storage, check, node, *combiner, scratch, count) && ok;
    repair.say(std::string(node.tile.sound ? "rebuilt" : "made damaged tile") + " block " +
               std::to_string(node.number) + " from its " + std::to_string(count) + " children");
  }
  if ((!check.rootProblem.empty() || check.emptyStore) && storage) {
    // The new root receives its tile header as every map opening gives it.
    std::unique_ptr<TreeNode> root = storage->getRoot();
    ok = root && MapTile(WorldRect{0.0, 0.0, 1.0, 1.0}, std::move(root), kind.depth, 2.0, 2.0, kind.compression, 0,
                         scratch)
                     .initialHeaderStored() &&
         ok;
  }
  if (storage) {
    ok = storage->sync() && ok;
    storage.reset();
  }
  return repair.finish() && ok;
}

}  // namespace maptree
