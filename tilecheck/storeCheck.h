// The check of one store directory: it walks the tree from the root block
// and looks at every file of the directory, reading everything through the
// Env and changing nothing. What it finds is kept as a StoreCheck, which the
// program prints and a repair works from.
//
// What counts as damage: a link to a block that is missing, not a regular
// file, too short to be a node, too long to be a tile, already reached (a
// node with two parents, a cycle) or not marked used in the index; a tile
// whose header is not sane or whose data does not decode at its stated size
// (tiles below the root must have pixels: one without is a creation that did
// not finish); a block marked used that nothing reaches (an orphan); a block
// file that the index does not cover; a temporary file; an entry with a
// block's or a temporary's name that is not a regular file; an index that
// cannot be read; tiles that disagree on the map kind. A block file whose
// index entry is free is no damage (the store leaves freed blocks' files in
// place) and is only counted, and so is what earlier repairs moved into
// "lost".
//
// Unless the caller names it, the map kind is the consensus of every tile
// reached (tilecheck/kindEvidence.h); when the root is no node, of every
// block file, since no tile is reached then.
#ifndef MAPTREE_TILECHECK_STORECHECK_H
#define MAPTREE_TILECHECK_STORECHECK_H

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "format/childGeometry.h"
#include "format/storeFiles.h"
#include "map/worldRect.h"
#include "tilecheck/kindEvidence.h"
#include "tilecheck/tileVerifier.h"

namespace maptree {

struct CheckedNode {
  int32_t number = 0;
  int32_t parent = -1;  // -1 for the root
  int slot = -1;
  int32_t level = 0;
  WorldRect rect{0.0, 0.0, 1.0, 1.0};
  std::array<int32_t, kChildCount> children{};  // 0 where there is no link or it is dropped
  int64_t blockBytes = 0;
  TileVerdict tile;
  bool markedUsed = false;  // the index marks the block used
  bool kept = true;         // false: a damaged tile with no child left, which a repair drops
};

// A link that a repair removes, and why.
struct DroppedLink {
  int32_t parent;
  int slot;
  int32_t child;
  std::string reason;
};

struct StoreCheck {
  std::string dir;
  MapKind kind;
  bool kindGuessed = true;       // the kind is the tiles' consensus, not named by the caller
  KindConsensus consensus;       // the tiles' evidence (when guessed)
  bool kindSettled = true;       // named, or the tiles agree; else kind is only the texture default
  bool listed = false;          // the directory could be read
  bool emptyStore = false;      // no root, no index entries, no blocks: a store not yet started
  std::string rootProblem;      // why the root block is not a node (empty when it is)
  std::vector<CheckedNode> nodes;  // every node reached, in walk order (depth first, slots 0 to 3)
  std::unordered_map<int32_t, size_t> nodeAt;  // block number -> position in nodes
  std::vector<DroppedLink> droppedLinks;
  std::vector<int32_t> orphans;       // marked used, not kept
  std::vector<int32_t> uncovered;     // block files past the index's end, not kept
  std::vector<int32_t> freeFiles;     // block files whose entry is free, not kept
  std::vector<std::string> notRegular;   // names of blocks or temporaries that are not regular files
  std::vector<std::string> temporaries;  // names
  std::vector<std::string> others;       // names the store does not use
  bool indexMissing = false;
  std::string indexProblem;           // why the index cannot be read (empty when it can)
  std::vector<uint8_t> index;
  int64_t damagedTiles = 0;
  std::vector<std::string> findings;  // one line per problem, in the order found
  std::vector<std::string> notes;     // what is no damage but worth telling

  // True when nothing was found.
  bool sound() const { return listed && findings.empty(); }
  // True when the node of block number is reached and kept.
  bool isKept(int32_t number) const;
  std::string blockPath(int32_t number) const { return blockFilePath(dir, number); }
};

// Checks the store in dir. kind is the map kind to check for; null to take
// the kind the tiles agree on (see above). Returns the findings. The
// decoders' lines go to log, borrowed for the call.
StoreCheck checkStore(Env& env, const std::string& dir, const MapKind* kind, Logger& log);

// Whether dir is a store at all, asked before anything else (a lock file
// included) is made there: a directory that holds the index file or a
// block file. False with why set ("no such directory", "not a directory", "no
// index.dat and no blocks: not a tile store", or why it cannot be read)
// otherwise. Changes nothing.
bool isStoreDirectory(Env& env, const std::string& dir, std::string& why);

// Prints the findings, the notes and the summary on standard output: per
// level the tiles and their bytes, then the totals, orphans and damage, and
// a last line saying whether the store is sound.
void printCheck(const StoreCheck& check);

}  // namespace maptree

#endif
