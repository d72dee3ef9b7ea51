// The bytes of one node block, the unit the tree keeps in each block of a
// store: n child links, each the int32 little-endian block number of a
// child (0: no child, since block 0 is the root and never anyone's child),
// then the node's payload to the end of the block. A map's nodes have
// kChildCount links (format/childGeometry.h says which is which) and a
// tile as payload (format/tileNodeHeader.h). The tree writes and reads
// blocks with these; tilecheck and the fuzzers read them the same way.
#ifndef MAPTREE_FORMAT_NODELAYOUT_H
#define MAPTREE_FORMAT_NODELAYOUT_H

#include <cstdint>

#include "base/byteOrder.h"
#include "format/childGeometry.h"

namespace maptree {

// The root's block; a store that has a tree has this block.
constexpr int32_t kRootBlock = 0;

// Bytes of one child link.
constexpr int32_t kNodeLinkBytes = 4;

// Bytes of links in front of the payload of a node with childCount children.
constexpr int32_t nodeHeaderBytes(int childCount) { return kNodeLinkBytes * childCount; }

// The same for a map's nodes: 16.
constexpr int32_t kNodeHeaderBytes = nodeHeaderBytes(kChildCount);

// Link i of the node block at block. REQUIRES: the block holds at least
// nodeHeaderBytes(i + 1) bytes.
inline int32_t getNodeLink(const uint8_t* block, int i) { return getInt32LE(block + kNodeLinkBytes * i); }
inline void putNodeLink(uint8_t* block, int i, int32_t number) { putInt32LE(block + kNodeLinkBytes * i, number); }

}  // namespace maptree

#endif
