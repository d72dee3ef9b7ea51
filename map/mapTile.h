// The handle through which the map reads and writes one tree node as a tile:
// the node, the world rectangle it covers, the map's pixel depth and the
// encoding used whenever this handle writes.
//
// Tile payload: a TileNodeHeader (32 bytes) followed by the data part, RAW
// pixels (w x h pixels of depth/8 bytes, row-major) or one PNG or JPEG stream.
// Tile buffer: 32 header bytes followed by w x h raw pixels with row stride w,
// the layout every pixel operation below works on.
//
// Every operation that changes pixels decodes the whole tile into a buffer,
// changes the buffer and stores the whole tile again before it returns; the
// handle caches nothing, so the stored node is always complete.
//
// Failures (a tile that does not decode, an encoder failure, a node the store
// cannot supply or write) are reported through base/report naming the block,
// and the operation goes on as described at each operation. Every operation
// that can fail returns false when it reported a failure (or the store did),
// true when everything it did reached the store.
#ifndef MAPTREE_MAP_MAPTILE_H
#define MAPTREE_MAP_MAPTILE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpgutils.h"
#include "format/tileCompression.h"
#include "format/tileNodeHeader.h"
#include "map/imageBand.h"
#include "map/pixelCombiner.h"
#include "map/pixelSize.h"
#include "map/tilePixels.h"
#include "map/worldRect.h"
#include "tree/treeNode.h"

namespace maptree {

// Working buffers reused from one operation to the next, so that the pixel
// operations of an insertion allocate only while a buffer grows. An
// operation uses them only for its own duration; handles made from one
// another share one set.
struct TileScratch {
  std::vector<uint8_t> tile;     // the tile being changed
  std::vector<uint8_t> source;   // another tile's pixels, or this tile's old ones
  std::array<std::vector<uint8_t>, 4> children;  // the rebuild's child tiles
  std::vector<uint8_t> pixel;    // the combiner's output pixel
  JpegCodec jpeg;                // codes the JPG tiles
  // Where the codecs' described lines go; borrowed, it must outlive every
  // tile that uses this set.
  Logger* log = &discardLogger();
};

class MapTile final {
 public:
  // Keeps the node (owned), rect, depth and compression. A node whose payload
  // is shorter than 32 bytes gets the initial header at once: its present
  // bytes, then scaleX/scaleY = the initial scales, w = h = 0, compression 0
  // (RAW whatever this handle writes), reserved 0, stored with one setData.
  // A node of a store opened for reading (TreeNode::isWritable) is left as
  // it is: the tile reads as one without pixels (the all-zero header below:
  // 0 x 0, RAW), which is what the initial header would say of it.
  // number is the node's block number, used to name the tile in reports (-1
  // when unknown). scratch is shared with the tiles made from this one; a new
  // set is made when none is given. initialHeaderStored() tells whether that
  // first store, when there was one, reached the store.
  MapTile(const WorldRect& rect, std::unique_ptr<TreeNode> node, int32_t depth, double initialScaleX,
          double initialScaleY, TileCompression compression, int32_t number = -1,
          std::shared_ptr<TileScratch> scratch = nullptr);
  // Deletes the in-memory node; writes nothing.
  ~MapTile();
  MapTile(const MapTile&) = delete;
  MapTile& operator=(const MapTile&) = delete;

  const WorldRect& getRect() const { return rect; }
  int32_t getDepth() const { return depth; }
  TileCompression getCompression() const { return compression; }
  int32_t getNumber() const { return number; }
  bool initialHeaderStored() const { return headerStored; }
  // Bytes per pixel, depth / 8.
  int32_t bytesPerPixel() const { return depth / 8; }

  // Child i is in the right half when i < 2 and in the lower half when i is
  // odd: 0 rightUp, 1 rightDown, 2 leftUp, 3 leftDown (childRect,
  // format/childGeometry.h).
  WorldRect getChildRect(int i) const;
  bool hasChild(int i) const;
  int32_t getChildNumber(int i) const;
  // The child in slot i with rect getChildRect(i), this depth, compression
  // and scratch, initial scales 2.0. None when the slot is empty or its block
  // is missing, free or damaged (the caller reports it; *why, when given,
  // says why for a slot that is not empty: see TreeNode::getChild). The
  // caller also asks initialHeaderStored() of the child it gets.
  std::unique_ptr<MapTile> childTile(int i, Status* why);
  std::unique_ptr<MapTile> childTile(int i) { return childTile(i, nullptr); }
  // The child in slot i, created when the slot is empty (three block writes
  // of the tree, then the initial header with the given scales; an existing
  // child keeps its header). None when the store cannot supply or write it
  // (reported by the store); see childTile for the initial header.
  std::unique_ptr<MapTile> getOrCreateChildTile(int i, double scaleX, double scaleY);
  // A new child for the empty slot i, made in memory with the initial header
  // of the given scales and linked in this tile's node only
  // (TreeNode::linkNewChild): nothing is written. The caller stores the
  // child, then this tile, which carries the link. None when no block
  // number can be had.
  std::unique_ptr<MapTile> newChildTile(int i, double scaleX, double scaleY);
  // Empties slot i of this handle's node, for a child of newChildTile that
  // could not be stored; nothing is written.
  void unlinkChild(int i) { node->unlinkChild(i); }

  // The stored header; all zero when the payload is shorter than 32 bytes.
  TileNodeHeader getHeader() const;
  PixelSize getPixelSize() const;
  TileScale getScale() const;
  // rect.w / w and rect.h / h. REQUIRES: w != 0 and h != 0 (broken checks
  // "getPixelSize().w!=0", "getPixelSize().h!=0").
  PixelWorldSize getPixelWorldSize() const;
  // True when the stored size is a valid tile size with w > 0 and h > 0.
  bool hasPixels() const;
  // Payload length - 32: the length of the data part (0 for a short payload).
  int32_t encodedSize() const;
  // Copies the encodedSize() bytes of the data part to dst.
  void copyEncoded(uint8_t* dst) const;
  // The encodedSize() bytes of the data part, valid while the handle is;
  // null when there are none.
  const uint8_t* encodedData() const;
  // The encodedSize() bytes of the data part, taken out of the tile's node,
  // which is left without a payload: for a reader that drops the tile next.
  std::vector<uint8_t> takeEncoded();
  // "RAW", "PNG", "JPG" by the stored compression, "ERR" for any other value.
  std::string typeName() const;

  // Makes buffer a tile buffer of this tile: 32 + w x h x depth/8 bytes,
  // zero-filled, the stored header in front and the decoded pixels behind it
  // (RAW: as many data bytes as fit). Returns false, reporting "cannot decode
  // tile" with the block, when the tile has pixels that could not be had (an
  // undecodable stream, an unknown compression, a size past the tile limit);
  // the pixel area is then zero (none for a size past the limit).
  bool decodePixels(std::vector<uint8_t>& buffer) const;
  // Encodes the tile buffer (header, then the pixels of the header's size)
  // as an insertion does (encodeTilePayload: this handle's compression, JPG
  // at quality 100, printing the encoder's two lines) and replaces the
  // payload with one setData. A tile without pixels is stored as its header
  // alone. Returns false and keeps the previous payload, reporting "cannot
  // store tile" with the block, when the buffer is short, the encoder fails
  // or the compression is unknown; also when the store could not write the
  // node (it reported that).
  bool storePixels(const std::vector<uint8_t>& buffer);
  // Replaces the payload with payload, a header and data part encoded
  // elsewhere (encodeTilePayload), with one setData. False when the store
  // could not write the node (it reported that).
  bool storePayload(const std::vector<uint8_t>& payload);
  // Writes ahead, from any thread, what storePayload of a payload would
  // write with the node's links as they are now (TreeNode::stager); empty
  // when the store cannot.
  TreeNode::Stager payloadStager() const { return node->stager(); }
  // The address of pixel (x, y) in a tile buffer of this tile (size from the
  // stored header), clamped unless exact; null when there is no such pixel.
  const uint8_t* pixelAddress(const uint8_t* buffer, int32_t x, int32_t y, bool exact) const;

  // Recomputes this tile at pixel size size from the present children
  // (any may be null) and stores it with w, h = size and this compression;
  // scales and reserved bytes stay. Each quadrant with a child that has
  // pixels and decodes comes from that child (rebuildQuadrant); the other
  // quadrants keep the tile's earlier pixels (zero for a tile without
  // pixels; a tile of another size is first resampled to size).
  bool rebuild(const PixelCombiner& combiner, const PixelSize& size, const MapTile* c0, const MapTile* c1,
               const MapTile* c2, const MapTile* c3);
  // The same, taking this tile's pixels from decodedSelf when given (a tile
  // buffer that decodePixels filled since the tile was last stored; it is
  // used as the working buffer and changed).
  // A child that does not decode counts as a failure of the rebuild.
  bool rebuild(const PixelCombiner& combiner, const PixelSize& size, const std::array<const MapTile*, 4>& children,
               std::vector<uint8_t>* decodedSelf);

 private:
  std::string blockName() const;
  void report(const std::string& message, const std::string& detail) const;

  std::unique_ptr<TreeNode> node;
  const int32_t depth;
  const WorldRect rect;
  const TileCompression compression;
  const int32_t number;
  std::shared_ptr<TileScratch> scratch;
  bool headerStored = true;
};

}  // namespace maptree

#endif
