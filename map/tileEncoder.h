// Encoding a tile buffer into the payload that its node stores, as a pure
// computation that pipelines run on worker threads; the store write, and the
// JPEG encoder's two console lines, stay with the caller, which does both in
// its own fixed order. CodecShelf lends JpegCodecs to concurrent jobs.
#ifndef MAPTREE_MAP_TILEENCODER_H
#define MAPTREE_MAP_TILEENCODER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/jpgutils.h"
#include "format/tileCompression.h"

namespace maptree {

// Tiles are written as JPEG at the highest quality: every rebuild re-encodes
// its tile, so losses would pile up level after level.
constexpr int kTileJpegQuality = 100;

// What encodeTilePayload made of one tile buffer.
struct EncodedTile {
  std::vector<uint8_t> payload;  // 32 header bytes + data part, when ok
  bool ok = false;
  bool jpeg = false;             // a JPEG encoding was attempted (its lines are due)
  int32_t w = 0, h = 0;          // the pixel size encoded
  int32_t streamSize = 0;        // the JPEG stream's length (0 on failure)
  std::string problem;           // why not ok, for the caller's report
};

// Encodes the w x h pixels behind the 32 header bytes of buffer (a tile
// buffer; the header is taken unchanged) with compression, for every
// writer of tiles (the insertion, MapTile::storePixels): RAW as they are, PNG through writePNG, JPG
// through jpeg at kTileJpegQuality; a tile without pixels is its header
// alone. The PNG encoder's lines go to log; the JPEG encoder's are left to
// the caller (see EncodedTile::jpeg). jpeg is used by this call only.
EncodedTile encodeTilePayload(const std::vector<uint8_t>& buffer, int32_t depth, TileCompression compression,
                              JpegCodec& jpeg, Logger& log);

// A set of JpegCodecs shared by the jobs of a pipeline: a job takes one for
// its duration and gives it back, so codecs are made once per concurrent
// job, not once per tile. Thread-safe.
class CodecShelf final {
 public:
  CodecShelf() = default;
  CodecShelf(const CodecShelf&) = delete;
  CodecShelf& operator=(const CodecShelf&) = delete;

  std::unique_ptr<JpegCodec> take();
  void giveBack(std::unique_ptr<JpegCodec> codec);

 private:
  std::mutex mutex;
  std::vector<std::unique_ptr<JpegCodec>> codecs;
};

}  // namespace maptree

#endif
