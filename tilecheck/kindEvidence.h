// The map kind of a store, told by the store as a whole: every tile reached
// gives its evidence (tileKindEvidence), and the kind is the one all tiles
// that tell anything agree on. One tile never decides alone: a damaged root
// must not turn a height field into a texture map, whose checks would then
// call every sound height tile damage. The kinds and their settings are
// map/mapKind.h's; this file only tells which of them a store's tiles show.
#ifndef MAPTREE_TILECHECK_KINDEVIDENCE_H
#define MAPTREE_TILECHECK_KINDEVIDENCE_H

#include <cstdint>
#include <string>

#include "format/tileNodeHeader.h"
#include "map/mapKind.h"

namespace maptree {

enum class KindEvidence { kNone, kTexture, kHeight };

// What one tile's payload tells of its map's kind. prefix holds the first
// prefixSize bytes of a payload of payloadSize bytes (header and data
// part); the header and, for PNG, the image header (the first 26 data bytes)
// are all it reads. A texture tile: JPG, PNG of 8-bit RGB or RAW of w x h x 3
// bytes, within 256 x 256 pixels. A height tile: PNG of 16-bit grey or RAW of
// w x h x 2 bytes, within 32 x 32. Anything else (no pixels, a header that
// is not sane, a data part of another length) tells nothing.
KindEvidence tileKindEvidence(const uint8_t* prefix, int64_t prefixSize, int64_t payloadSize);

// The bytes of a payload that tileKindEvidence reads.
constexpr int64_t kKindEvidenceBytes = TileNodeHeader::kSize + 26;

// The evidence of a whole store.
struct KindConsensus {
  int64_t textureTiles = 0;
  int64_t heightTiles = 0;

  void add(KindEvidence evidence);
  // True when tiles tell, and all that tell agree.
  bool settled() const { return (textureTiles > 0) != (heightTiles > 0); }
  bool disagrees() const { return textureTiles > 0 && heightTiles > 0; }
  // The kind agreed on; the texture map when not settled.
  MapKind kind() const { return heightTiles > 0 && textureTiles == 0 ? heightfieldMapKind() : textureMapKind(); }
  // "12 texture tiles, 3 height tiles"
  std::string text() const;
};

}  // namespace maptree

#endif
