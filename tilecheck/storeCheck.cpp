/*
 * Examines a tile store through the Env and gathers the result in one StoreCheck that the steps
 * fill in turn. checkStore lists the directory, loads the index, reads the root block and fixes
 * the map kind before walk follows the links, because walk judges tiles by that kind and marks by
 * that index. The files and index entries that walk did not reach are sorted afterwards by looking
 * them up in nodeAt, so that pass has to come last. A line in findings makes the store damaged,
 * while a line in notes does not.
 */
#include "tilecheck/storeCheck.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include "format/limits.h"
#include "format/nodeLayout.h"
#include "tilecheck/storeListing.h"

namespace maptree {
namespace {

// Reads the whole block file into bytes. Empty result and problem set when
// it is missing, no regular file, longer than any tile or cannot be read.
bool readBlockFile(Env& env, const std::string& path, std::vector<uint8_t>& bytes, std::string& problem) {
  // Cleared first so that a failure leaves no bytes of an earlier block. checkStore passes the
  // root's bytes on to gatherKindEvidence even after a failure, and there an empty vector means
  // that the root is no node.
  bytes.clear();
  const int64_t size = env.fileSize(path);
  if (size < 0) {
    // checkStore compares problem with the text "the block is missing" to recognise an empty
    // store, so that wording has to change in both places together. errno is read before another
    // call can overwrite it.
    problem = errno == ENOENT ? "the block is missing" : std::string("the block is not a regular file (") +
                                                              std::strerror(errno) + ")";
    return false;
  }
  // Tested before the resize below, so that a huge file with a block's name is never loaded into
  // memory.
  if (size > kMaxBlockBytes) {
    problem = "the block has " + std::to_string(size) + " bytes, more than any tile";
    return false;
  }
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  if (!file) {
    problem = std::string("the block cannot be opened (") + std::strerror(errno) + ")";
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  // A file of length 0 skips the read and succeeds with no bytes; both callers then reject it as
  // too few for a node. A file that shrinks after fileSize gives fewer bytes than size and fails
  // below.
  const int64_t got = size > 0 ? file->readAt(0, bytes.data(), bytes.size()) : 0;
  if (got != size) {
    problem = got < 0 ? std::string("the block cannot be read (") + std::strerror(errno) + ")"
                      : "the block gave " + std::to_string(got) + " of its " + std::to_string(size) + " bytes";
    bytes.clear();
    return false;
  }
  return true;
}

// The first bytes of the block file at path, at most limit of them, and its
// length; -1 when it is no regular file or cannot be read.
int64_t readBlockPrefix(Env& env, const std::string& path, size_t limit, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  if (!file) return -1;
  const int64_t size = file->size();
  if (size < 0) return -1;
  // The vector holds only the prefix, but the full length is returned, because the evidence of a
  // raw tile depends on how long its whole payload is.
  bytes.resize(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(limit))));
  const int64_t got = bytes.empty() ? 0 : file->readAt(0, bytes.data(), bytes.size());
  if (got != static_cast<int64_t>(bytes.size())) return -1;
  return size;
}

// The evidence of every tile reached from the root (rootBlock, a node), or,
// when the root is no node, of every block file: which map kind the store
// holds. Only each block's links and first payload bytes are read.
KindConsensus gatherKindEvidence(Env& env, const StoreCheck& check, const StoreListing& listing,
                                 const std::vector<uint8_t>& rootBlock) {
  KindConsensus consensus;
  const size_t limit = static_cast<size_t>(kNodeHeaderBytes + kKindEvidenceBytes);
  std::vector<uint8_t> block;
  const auto evidence = [&](int64_t size) {
    // Also turns away the -1 of a failed read. Past this test the block holds at least the node
    // header, since limit is larger than that, so the prefix size passed on cannot be negative.
    if (size < kNodeHeaderBytes || size > kMaxBlockBytes) return;
    consensus.add(tileKindEvidence(block.data() + kNodeHeaderBytes,
                                   static_cast<int64_t>(block.size()) - kNodeHeaderBytes, size - kNodeHeaderBytes));
  };
  // Without a usable root there are no links to follow, so each listed block file is asked
  // instead, whether or not the index marks it used.
  if (rootBlock.size() < static_cast<size_t>(kNodeHeaderBytes)) {
    for (const int32_t number : listing.blocks) {
      evidence(readBlockPrefix(env, check.blockPath(number), limit, block));
    }
    return consensus;
  }
  // A block is entered when it is queued, not when it is read, so one with two parents or in a
  // cycle is counted once and the loop ends. Nothing is reported here; walk makes the findings
  // about such links.
  std::unordered_set<int32_t> seen{kRootBlock};
  std::vector<int32_t> pending;
  block.assign(rootBlock.begin(), rootBlock.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rootBlock.size())));
  int64_t size = static_cast<int64_t>(rootBlock.size());
  for (;;) {
    evidence(size);
    if (block.size() >= static_cast<size_t>(kNodeHeaderBytes)) {
      for (int i = kChildCount - 1; i >= 0; --i) {
        const int32_t child = getNodeLink(block.data(), i);
        if (child > 0 && seen.insert(child).second) pending.push_back(child);
      }
    }
    if (pending.empty()) break;
    const int32_t number = pending.back();
    pending.pop_back();
    // A failed read can leave bytes in block. Clearing them keeps the next round from following
    // links out of a block that could not be read properly.
    size = readBlockPrefix(env, check.blockPath(number), limit, block);
    if (size < 0) block.clear();
  }
  return consensus;
}

// A missing index only sets a flag, because it is no damage in a store not yet started; checkStore
// decides that once it has looked at the root. Other failures set indexProblem.
void readIndex(Env& env, StoreCheck& check) {
  const std::string path = indexFilePath(check.dir);
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kStoreFile);
  if (!file) {
    if (errno == ENOENT) {
      check.indexMissing = true;
    } else {
      check.indexProblem = std::string(kIndexFileName) + " cannot be opened (" + std::strerror(errno) + ")";
    }
    return;
  }
  const int64_t size = file->size();
  // Block numbers are int32_t, and checkStore casts index positions to that type; this limit keeps
  // the cast exact.
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) {
    check.indexProblem = std::string(kIndexFileName) + " has a length outside the block numbers";
    return;
  }
  check.index.resize(static_cast<size_t>(size));
  const int64_t got = size > 0 ? file->readAt(0, check.index.data(), check.index.size()) : 0;
  if (got != size) {
    check.indexProblem =
        std::string(kIndexFileName) + " gave " + std::to_string(got) + " of its " + std::to_string(size) + " bytes";
    // The bytes that did arrive are kept, so the marks before the break still count. Blocks beyond
    // them are treated as past the end of the index.
    check.index.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
}

// A number outside the index counts as not marked: with 10 index bytes, blocks 0 to 9 can be
// marked used and block 10 cannot. With a missing index no block is marked.
bool indexMarksUsed(const StoreCheck& check, int32_t number) {
  return number >= 0 && static_cast<size_t>(number) < check.index.size() &&
         check.index[static_cast<size_t>(number)] != kIndexEntryFree;
}

// A link still to be visited. Parent and slot say where it was found, so that a bad link can be
// named in the finding and cleared in its parent; both are -1 for the root.
struct Pending {
  int32_t number;
  int32_t parent;
  int slot;
  int32_t level;
  WorldRect rect;
};

// Needs a rootBlock of at least kNodeHeaderBytes bytes, and check.kind and check.index in their
// final state. The first loop records the reached nodes using its own stack, so a long chain of
// links does not deepen the call stack; the second loop drops damaged tiles that have nothing
// below them.
void walk(Env& env, StoreCheck& check, const std::vector<uint8_t>& rootBlock, Logger& log) {
  TileVerifier verifier(check.kind, log);
  std::vector<Pending> pending{{kRootBlock, -1, -1, 0, WorldRect{0.0, 0.0, 1.0, 1.0}}};
  std::vector<uint8_t> block;
  bool first = true;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const std::string linkText =
        next.parent < 0 ? "" : " (linked by block " + std::to_string(next.parent) + " slot " + std::to_string(next.slot) + ")";
    std::string problem;
    // The root was read by checkStore, so its bytes are used as they are. The other cases go from
    // cheap to costly: the number is tested before a path is opened, and a block already in nodeAt
    // is not read twice. If blocks 3 and 5 both link to 7, the one visited first keeps it and the
    // other link is dropped.
    if (first) {
      block = rootBlock;
      first = false;
    } else if (next.number < 0) {
      problem = "invalid block number " + std::to_string(next.number);
    } else if (check.nodeAt.count(next.number) != 0) {
      problem = "the block is reached already (by block " +
                std::to_string(check.nodes[check.nodeAt.at(next.number)].parent) + ")";
    } else if (!readBlockFile(env, check.blockPath(next.number), block, problem)) {
      // problem says why
    } else if (block.size() < static_cast<size_t>(kNodeHeaderBytes)) {
      problem = "the block has " + std::to_string(block.size()) + " bytes, too few for a node";
    }
    if (!problem.empty()) {
      check.findings.push_back(check.blockPath(next.number) + linkText + ": " + problem);
      check.droppedLinks.push_back({next.parent, next.slot, next.number, problem});
      // Only the copy in memory is cleared, not the file. The second loop counts the links left
      // here to tell whether a damaged tile still has children. The parent is in nodeAt, since
      // only recorded nodes push links.
      if (next.parent >= 0) {
        check.nodes[check.nodeAt.at(next.parent)].children[static_cast<size_t>(next.slot)] = 0;
      }
      continue;
    }
    CheckedNode node;
    node.number = next.number;
    node.parent = next.parent;
    node.slot = next.slot;
    node.level = next.level;
    node.rect = next.rect;
    node.blockBytes = static_cast<int64_t>(block.size());
    for (int i = 0; i < kChildCount; ++i) {
      node.children[static_cast<size_t>(i)] = getNodeLink(block.data(), i);
    }
    node.markedUsed = indexMarksUsed(check, next.number);
    // A missing mark is a finding, but the node stays and its children are still visited.
    if (!node.markedUsed) {
      check.findings.push_back(check.blockPath(next.number) + linkText + ": the block is reached but " +
                               (static_cast<size_t>(next.number) < check.index.size()
                                    ? "marked free in the index"
                                    : "past the end of the index"));
    }
    node.tile = verifier.verify(block.data() + kNodeHeaderBytes, node.blockBytes - kNodeHeaderBytes);
    // The verifier can accept a tile without pixels, which is fine for a root; only here is it
    // known that the tile lies below one.
    if (node.tile.sound && !node.tile.hasPixels && next.parent >= 0) {
      node.tile.sound = false;
      node.tile.problem = "a tile without pixels below the root (a creation that did not finish)";
    }
    if (!node.tile.sound) {
      ++check.damagedTiles;
      check.findings.push_back(check.blockPath(next.number) + linkText + ": damaged tile: " + node.tile.problem);
    }
    // Recorded before its children are taken from the stack, so a link back to this block is
    // recognised as already reached. The position is taken before the push, when it equals the
    // size.
    check.nodeAt[node.number] = check.nodes.size();
    check.nodes.push_back(node);
    // Pushed in reverse so that slot 0 is visited first.
    for (int i = kChildCount - 1; i >= 0; --i) {
      // Links are followed even when the tile itself is damaged, so the sound tiles below it are
      // still found. Only 0 is skipped: a negative number is pushed too, so that it gets its
      // finding.
      const int32_t child = node.children[static_cast<size_t>(i)];
      if (child != 0) {
        pending.push_back({child, node.number, i, next.level + 1, childRect(next.rect, i)});
      }
    }
  }
  // A damaged tile below the root with no child left cannot be made again:
  // a repair drops it. Children come after their parents in walk order, so
  // going backwards settles every child before its parent.
  for (size_t k = check.nodes.size(); k-- > 1;) {
    // k stops at 1, so the root at position 0 is never dropped. If nodes 2 and 3 are both damaged
    // and 3 is the only child of 2, dropping 3 clears the link in 2, which then has no child and
    // is dropped in its turn.
    CheckedNode& node = check.nodes[k];
    if (node.tile.sound) continue;
    const bool anyChild = std::any_of(node.children.begin(), node.children.end(),
                                      [&](int32_t c) { return c != 0; });
    if (anyChild) continue;
    node.kept = false;
    CheckedNode& parent = check.nodes[check.nodeAt.at(node.parent)];
    parent.children[static_cast<size_t>(node.slot)] = 0;
    // No finding is added, as the first loop reported the damaged tile already. The node also
    // stays in nodes and nodeAt, with kept false.
    check.droppedLinks.push_back({node.parent, node.slot, node.number, "damaged tile without children: " + node.tile.problem});
  }
}

}  // namespace

// False both for a block that was never reached and for one that was reached but dropped.
bool StoreCheck::isKept(int32_t number) const {
  const auto at = nodeAt.find(number);
  return at != nodeAt.end() && nodes[at->second].kept;
}

StoreCheck checkStore(Env& env, const std::string& dir, const MapKind* kind, Logger& log) {
  StoreCheck check;
  check.dir = dir;
  // With no kind named, texture stands in until the tiles have been asked; it also gives
  // printCheck something to show if the listing fails.
  check.kind = kind != nullptr ? *kind : textureMapKind();
  check.kindGuessed = kind == nullptr;
  StoreListing listing;
  // On this return listed stays false, so sound() is false as well.
  if (!listStore(env, dir, listing)) {
    check.findings.push_back(dir + ": the store directory cannot be read (" + std::string(std::strerror(errno)) + ")");
    return check;
  }
  check.listed = true;
  readIndex(env, check);
  if (!check.indexProblem.empty()) {
    check.findings.push_back(indexFilePath(dir) + ": " + check.indexProblem);
  }

  std::vector<uint8_t> rootBlock;
  std::string rootProblem;
  const bool anyUsed =
      std::any_of(check.index.begin(), check.index.end(), [](uint8_t b) { return b != kIndexEntryFree; });
  if (!readBlockFile(env, check.blockPath(kRootBlock), rootBlock, rootProblem)) {
    // All four conditions must hold. An index that is missing, or whose entries are all free,
    // still passes; one used entry or one block file makes the missing root damage.
    check.emptyStore = rootProblem == "the block is missing" && !anyUsed && listing.blocks.empty() &&
                       check.indexProblem.empty();
    if (!check.emptyStore) check.rootProblem = "root: " + rootProblem;
  } else if (rootBlock.size() < static_cast<size_t>(kNodeHeaderBytes)) {
    check.rootProblem = "root: the block has " + std::to_string(rootBlock.size()) + " bytes, too few for a node";
  }
  if (!check.rootProblem.empty()) {
    check.findings.push_back(check.blockPath(kRootBlock) + ": " + check.rootProblem);
  }
  if (check.indexMissing && !check.emptyStore) {
    check.findings.push_back(indexFilePath(dir) + ": the index is missing");
  }
  // Has to come before walk, whose verifier is built for check.kind. When no tile tells anything,
  // as with only a root without pixels, kindSettled becomes false but no finding is added, so the
  // store can still be sound.
  if (kind == nullptr) {
    check.consensus = gatherKindEvidence(env, check, listing, rootBlock);
    check.kind = check.consensus.kind();
    check.kindSettled = check.consensus.settled();
    if (check.consensus.disagrees()) {
      check.findings.push_back(dir + ": the tiles disagree on the map kind (" + check.consensus.text() +
                               "); name it with --texture or --height");
    }
  }
  if (check.rootProblem.empty() && !check.emptyStore) {
    walk(env, check, rootBlock, log);
  }

  // Every file with a block's name that no kept node accounts for.
  for (const int32_t number : listing.blocks) {
    // Covers dropped nodes too, since they remain in nodeAt; their findings exist already.
    if (check.nodeAt.count(number) != 0) continue;
    const std::string path = check.blockPath(number);
    // A file that vanished since the listing gives ENOENT and is sorted by its index entry
    // instead. An irregular entry that is marked used is reported here and again as an orphan
    // below.
    if (env.fileSize(path) < 0 && errno != ENOENT) {
      check.notRegular.push_back(std::to_string(number));
      check.findings.push_back(path + ": not a regular file (" + std::strerror(errno) + ")");
    } else if (indexMarksUsed(check, number)) {
      // counted with the orphans below
    } else if (static_cast<size_t>(number) < check.index.size()) {
      // No finding here, only the count in the notes at the end.
      check.freeFiles.push_back(number);
    } else {
      check.uncovered.push_back(number);
      check.findings.push_back(path + ": a block file past the end of the index");
    }
  }
  for (size_t n = 0; n < check.index.size(); ++n) {
    // When walk was skipped because of a bad root, nodeAt is empty, so each used entry except the
    // root's own becomes an orphan.
    const auto number = static_cast<int32_t>(n);
    // A reached node that is not kept is a dropped damaged tile, listed as such.
    if (check.index[n] != kIndexEntryFree && check.nodeAt.count(number) == 0 &&
        !(number == kRootBlock && !check.rootProblem.empty())) {
      // A root with a problem does not get here, because its finding was made above.
      check.orphans.push_back(number);
      // The binary search relies on listing.blocks being in ascending order.
      const bool hasFile = std::binary_search(listing.blocks.begin(), listing.blocks.end(), number);
      check.findings.push_back(check.blockPath(number) + ": orphan: marked used but reached by no link" +
                               (hasFile ? "" : " (and it has no block file)"));
    }
  }
  for (const std::string& name : listing.temporaries) {
    check.temporaries.push_back(name);
    const std::string path = dir + "/" + name;
    // A temporary that has disappeared since the listing is not called irregular.
    const bool regular = env.fileSize(path) >= 0 || errno == ENOENT;
    check.findings.push_back(path + ": a temporary file left behind" +
                             (regular ? "" : std::string(", not a regular file")));
  }
  for (const std::string& name : listing.others) {
    // Unknown names go to the notes, so they do not make a store damaged.
    check.others.push_back(name);
    check.notes.push_back(dir + "/" + name + ": not a file of the store (left alone)");
  }
  if (listing.hasLost) {
    check.notes.push_back(dir + "/" + kLostDirName + ": what earlier repairs moved aside (left alone)");
  }
  if (!check.freeFiles.empty()) {
    check.notes.push_back(std::to_string(check.freeFiles.size()) + " free blocks still have their files");
  }
  return check;
}

void printCheck(const StoreCheck& check) {
  for (const std::string& line : check.findings) std::printf("%s\n", line.c_str());
  for (const std::string& line : check.notes) std::printf("note: %s\n", line.c_str());
  // Disagreement is tested before kindSettled, which is false both for disagreeing tiles and for
  // silent ones. A kind named by the caller adds no words.
  const char* const from = !check.kindGuessed               ? ""
                           : check.consensus.disagrees()      ? ", though its tiles disagree"
                           : check.kindSettled                ? ", from its tiles"
                                                              : ", as no tile tells its kind";
  std::printf("store %s: %s map (%d-bit pixels, tiles of %dx%d)%s\n", check.dir.c_str(), check.kind.name.c_str(),
              check.kind.depth, check.kind.tileWidth, check.kind.tileHeight, from);
  std::map<int32_t, std::pair<int64_t, int64_t>> levels;  // level -> tiles, bytes
  int64_t tiles = 0;
  int64_t bytes = 0;
  for (const CheckedNode& node : check.nodes) {
    // Dropped tiles are left out of the levels and totals but remain in damagedTiles: of 5 reached
    // nodes with one dropped, the summary shows 4 tiles and at least 1 damaged.
    if (!node.kept) continue;
    auto& level = levels[node.level];
    ++level.first;
    level.second += node.blockBytes;
    ++tiles;
    bytes += node.blockBytes;
  }
  for (const auto& level : levels) {
    std::printf("level %" PRId32 ": %" PRId64 " tiles, %" PRId64 " bytes\n", level.first, level.second.first,
                level.second.second);
  }
  std::printf("tiles %" PRId64 ", bytes %" PRId64 ", orphans %zu, damaged tiles %" PRId64
              ", dropped links %zu, temporary files %zu\n",
              tiles, bytes, check.orphans.size(), check.damagedTiles, check.droppedLinks.size(),
              check.temporaries.size());
  std::printf("store %s is %s\n", check.dir.c_str(), check.sound() ? "sound" : "damaged");
}

// On false, why holds the reason, which main prints before it ends. Nothing is opened for writing,
// so it can run before the lock is taken.
bool isStoreDirectory(Env& env, const std::string& dir, std::string& why) {
  switch (env.pathType(dir)) {
    case PathType::kDirectory:
      break;
    case PathType::kMissing:
      why = "no such directory";
      return false;
    case PathType::kError:
      why = std::string("it cannot be looked at (") + std::strerror(errno) + ")";
      return false;
    case PathType::kLink:
      // A link the user typed is followed, as any program follows it; the
      // listing below says when it leads to no directory.
      break;
    default:
      why = "not a directory";
      return false;
  }
  StoreListing listing;
  if (!listStore(env, dir, listing)) {
    why = std::string("the directory cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  // Either one is enough: an index without blocks can be a store not yet started, and blocks
  // without an index are a store whose missing index checkStore reports as damage.
  if (!listing.hasIndex && listing.blocks.empty()) {
    why = std::string("no ") + kIndexFileName + " and no blocks: not a tile store";
    return false;
  }
  return true;
}

}  // namespace maptree
