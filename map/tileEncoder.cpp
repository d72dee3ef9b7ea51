/*
 * Turns a tile buffer (header plus raw pixels) into the bytes to store, and keeps spare JPEG
 * codecs for that work. The header's pixel size is checked against the buffer first; then the
 * header is copied and the pixels follow it, raw or encoded. A failure leaves ok false and a text
 * in problem, so payload counts only when ok is true.
 */
#include "map/tileEncoder.h"

#include <limits>
#include <utility>

#include "codecs/pngutils.h"
#include "format/tileNodeHeader.h"
#include "map/tilePixels.h"

namespace maptree {

EncodedTile encodeTilePayload(const std::vector<uint8_t>& buffer, int32_t depth, TileCompression compression,
                              JpegCodec& jpeg, Logger& log) {
  EncodedTile result;
  TileNodeHeader header;
  if (!decodeTileNodeHeader(buffer.data(), static_cast<int64_t>(buffer.size()), header)) {
    result.problem = "tile buffer without a header";
    return result;
  }
  result.w = header.w;
  result.h = header.h;
  const int32_t bpp = depth / 8;
  // 256 x 256 pixels at depth 24 need 32 + 256 x 256 x 3 = 196640 bytes. An invalid size gives -1,
  // which any buffer length exceeds, hence the separate test for it.
  const int64_t tilesize = tileBufferSize(PixelSize{header.w, header.h}, bpp);
  if (tilesize < 0 || static_cast<int64_t>(buffer.size()) < tilesize) {
    result.problem = "pixel size " + std::to_string(header.w) + "x" + std::to_string(header.h) +
                     " outside the tile limit or the buffer";
    return result;
  }
  const auto headerEnd = buffer.begin() + TileNodeHeader::kSize;
  // Decided before the switch, so a tile without pixels succeeds under any compression and no
  // encoder gets a zero dimension.
  if (header.w == 0 || header.h == 0) {
    result.payload.assign(buffer.begin(), headerEnd);
    result.ok = true;
    return result;
  }
  const uint8_t* pixels = buffer.data() + TileNodeHeader::kSize;
  int32_t streamSize = 0;
  switch (compression) {
    case TileCompression::Raw:
      result.payload.assign(buffer.begin(), buffer.begin() + tilesize);
      result.ok = true;
      return result;
    case TileCompression::Png:
      result.payload.assign(buffer.begin(), headerEnd);
      if (!writePNG(pixels, header.w, header.h, depth, result.payload, streamSize, log)) {
        result.problem = "PNG encoder failed; the previous payload is kept";
        return result;
      }
      break;
    case TileCompression::Jpg:
      if (bpp != 3) {
        result.problem = "JPG tiles hold 24-bit pixels, not " + std::to_string(depth);
        return result;
      }
      // Set before the call, so it also holds when the encoder fails.
      result.jpeg = true;
      result.payload.assign(buffer.begin(), headerEnd);
      if (!jpeg.encode(pixels, header.w, header.h, result.payload, streamSize, kTileJpegQuality)) {
        result.problem = "JPG encoder failed; the previous payload is kept";
        return result;
      }
      result.streamSize = streamSize;
      break;
    default:
      result.problem = "unknown compression " + std::to_string(static_cast<int32_t>(compression));
      return result;
  }
  if (result.payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    result.problem = "encoded tile too large";
    return result;
  }
  result.ok = true;
  return result;
}

std::unique_ptr<JpegCodec> CodecShelf::take() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!codecs.empty()) {
      std::unique_ptr<JpegCodec> codec = std::move(codecs.back());
      codecs.pop_back();
      return codec;
    }
  }
  // Reached with the lock released, so making a codec does not hold up other jobs.
  return std::make_unique<JpegCodec>();
}

// codec must not be null: take hands out what is stored here without a test.
void CodecShelf::giveBack(std::unique_ptr<JpegCodec> codec) {
  std::lock_guard<std::mutex> lock(mutex);
  codecs.push_back(std::move(codec));
}

}  // namespace maptree
