// A PMTiles v3 archive of Web Mercator tiles: the tiles are appended to a
// scratch file beside the archive as they come, and finish writes the
// archive itself with the tile data in tile-id order (a clustered archive),
// its directories (with leaf directories when the root would pass the
// first 16 KiB) and its metadata.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_PMTILESWRITER_H
#define MAPTREE_TILEPUBLISH_FORMATS_PMTILESWRITER_H

#include <cstddef>
#include <string>
#include <vector>

#include "tilepublish/formats/pmtilesFormat.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

class PmtilesWriter final : public TileSink {
 public:
  // The archive goes to path (which must not exist), the scratch file to
  // path + ".tiles". isOpen() is false when the scratch file could not be
  // made (reported). firstRead: the bytes a client reads first, which must
  // hold the header and the root directory (16 KiB; smaller in tests).
  explicit PmtilesWriter(const std::string& path, size_t firstRead = 16384);
  // Closes and removes the scratch file.
  ~PmtilesWriter() override;
  bool isOpen() const { return scratch >= 0; }

  bool put(int32_t level, int64_t column, int64_t row, TileImage image, const std::vector<uint8_t>& bytes) override;
  bool finish(const ExportSummary& summary) override;

 private:
  std::string path;
  std::string scratchPath;
  size_t firstRead;
  int scratch = -1;
  uint64_t scratchSize = 0;
  std::vector<PmtilesEntry> entries;  // offsets into the scratch file
};

}  // namespace maptree

#endif
