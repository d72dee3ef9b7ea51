// A directory of WorldCRS84Quad tiles, {z}/{x}/{y}.jpg (y from the north),
// with the two descriptions clients start from: tilejson.json (TileJSON
// 3.0.0) and WMTSCapabilities.xml (OGC WMTS 1.0.0, RESTful, the
// WorldCRS84Quad tile matrix set). A tile with an empty half holds a PNG
// with alpha under the same name: browsers and GDAL read an image by its
// bytes, and one template then serves every tile.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_XYZWRITER_H
#define MAPTREE_TILEPUBLISH_FORMATS_XYZWRITER_H

#include <string>

#include "tilepublish/formats/tileDirectory.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

// The WMTS capabilities document for tiles at template url (with
// {TileMatrix}, {TileCol}, {TileRow}) and the summary's levels and bounds.
std::string wmtsCapabilities(const std::string& tileUrl, const ExportSummary& summary);

// The TileJSON document for tiles at template url ({z}, {x}, {y}).
std::string tileJson(const std::string& tileUrl, const ExportSummary& summary);

class XyzWriter final : public TileSink {
 public:
  // Writes into the existing directory root (the export's temporary). The
  // descriptions name the tiles under baseUrl (ending in "/" or not); with
  // an empty baseUrl, tilejson.json names them relative to itself and
  // WMTSCapabilities.xml by the file URL of destination, where the
  // directory is moved when done.
  XyzWriter(std::string root, const std::string& destination, const std::string& baseUrl);

  bool put(int32_t level, int64_t column, int64_t row, TileImage image, const std::vector<uint8_t>& bytes) override;
  bool finish(const ExportSummary& summary) override;

 private:
  TileDirectory files;
  std::string jsonBase;
  std::string wmtsBase;
};

}  // namespace maptree

#endif
