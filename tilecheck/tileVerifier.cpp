/*
 * Decides whether a stored tile payload is sound. The checks run from cheap to costly: the header,
 * its scales, the pixel size against the map kind, then the data behind the header according to
 * its compression. The first failure ends the work with its text in the verdict, and sound is set
 * only after the last check. PNG and JPG data is really decoded, into one pixels buffer that both
 * decoders resize and overwrite, so calls on one verifier must not overlap.
 */
#include "tilecheck/tileVerifier.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "codecs/pngutils.h"
#include "format/tileNodeHeader.h"
#include "map/tilePixels.h"

namespace maptree {
namespace {

std::string sizeText(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Each byte is widened before its shift, since a first byte of 0x80 or more would not fit a signed
// int after 24 bits. The bytes 00 00 01 00 give 256.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Lets a unique_ptr release the decoder on every return path.
struct TjDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

TileVerifier::TileVerifier(const MapKind& mapKind, Logger& logger) : kind(mapKind), log(logger) {}

TileVerdict TileVerifier::verify(const uint8_t* payload, int64_t size) {
  TileVerdict verdict;
  TileNodeHeader header;
  if (payload == nullptr || !decodeTileNodeHeader(payload, size, header)) {
    verdict.problem = "no tile header (payload of " + std::to_string(size) + " bytes)";
    return verdict;
  }
  // Scales say how many columns of this tile stand for one of its parent's:
  // 2.0 at full size, less for a tile kept at reduced size, never above 2.0.
  if (!std::isfinite(header.scaleX) || !std::isfinite(header.scaleY) || !(header.scaleX > 0.0) ||
      !(header.scaleY > 0.0) || header.scaleX > 2.0 || header.scaleY > 2.0) {
    verdict.problem = "scale " + std::to_string(header.scaleX) + " x " + std::to_string(header.scaleY) +
                      " outside (0, 2]";
    return verdict;
  }
  const int32_t w = header.w;
  const int32_t h = header.h;
  // 0x0 passes as a tile without pixels, but a single zero side, such as 0x5, is refused. The
  // later buffer sizes rely on these bounds.
  if (w < 0 || h < 0 || w > kind.tileWidth || h > kind.tileHeight || (w == 0) != (h == 0)) {
    verdict.problem = "pixel size " + sizeText(w, h) + " outside the " + kind.name + " tile of " +
                      sizeText(kind.tileWidth, kind.tileHeight);
    return verdict;
  }
  const int64_t dataSize = size - TileNodeHeader::kSize;
  const uint8_t* data = payload + TileNodeHeader::kSize;
  // Widened before multiplying, so the product is formed in 64 bits: 256x256 pixels of 24 bits
  // make 196608 bytes.
  const int64_t pixelBytes = int64_t{w} * h * (kind.depth / 8);
  std::string problem;
  switch (header.compression) {
    case static_cast<int32_t>(TileCompression::Raw):
      // Extra bytes fail as missing ones do, and a 0x0 tile must have no data at all.
      if (dataSize != pixelBytes) {
        problem = "RAW data of " + std::to_string(dataSize) + " bytes for " + sizeText(w, h) + " pixels of " +
                  std::to_string(kind.depth) + " bits";
      }
      break;
    case static_cast<int32_t>(TileCompression::Png):
      // The returned bool can be dropped because each failing path fills problem, which is tested
      // after the switch.
      if (w > 0) decodesPng(data, dataSize, w, h, problem);
      break;
    case static_cast<int32_t>(TileCompression::Jpg):
      // Depth is tested before width, so even a JPG tile without pixels is refused in a map of
      // another depth.
      if (kind.depth != 24) {
        problem = "JPG tile in a map of " + std::to_string(kind.depth) + "-bit pixels";
      } else if (w > 0) {
        decodesJpeg(data, dataSize, w, h, problem);
      }
      break;
    default:
      problem = "unknown compression " + std::to_string(header.compression);
      break;
  }
  if (!problem.empty()) {
    verdict.problem = problem;
    return verdict;
  }
  verdict.sound = true;
  verdict.hasPixels = w > 0;
  return verdict;
}

bool TileVerifier::decodesJpeg(const uint8_t* data, int64_t size, int32_t w, int32_t h, std::string& problem) {
  // A fresh decoder per stream: a check of a store of 3,709 tiles took the
  // same time as with one decoder for the whole walk.
  const std::unique_ptr<void, TjDestroyer> decoder(tjInitDecompress());
  if (!decoder) {
    problem = "no JPEG decoder";
    return false;
  }
  // Checked before the cast below, as unsigned long has only 32 bits on some platforms.
  if (size <= 0 || size > std::numeric_limits<int32_t>::max()) {
    problem = "JPG data of " + std::to_string(size) + " bytes";
    return false;
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  const auto length = static_cast<unsigned long>(size);
  if (tjDecompressHeader3(decoder.get(), data, length, &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    problem = "JPG data of " + std::to_string(size) + " bytes has no readable frame header";
    return false;
  }
  // Must come before decoding: the buffer is sized from the tile header, not from the image.
  if (width != w || height != h) {
    problem = "JPG image of " + sizeText(width, height) + " in a tile of " + sizeText(w, h);
    return false;
  }
  pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  // Rows are packed at w * 3 bytes. The stop flag turns decoder warnings, as for truncated data,
  // into failures instead of accepting a partly filled image.
  if (tjDecompress2(decoder.get(), data, length, pixels.data(), w, w * 3, h, TJPF_RGB, TJFLAG_STOPONWARNING) !=
      0) {
    problem = std::string("JPG data does not decode: ") + tjGetErrorStr2(decoder.get());
    return false;
  }
  return true;
}

bool TileVerifier::decodesPng(const uint8_t* data, int64_t size, int32_t w, int32_t h, std::string& problem) {
  // The IHDR chunk follows the 8 signature bytes: length, "IHDR", width and
  // height (big-endian), bit depth, colour type.
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the signature (8) plus a whole IHDR chunk (4 + 4 + 13 + 4). Testing the size
  // first keeps the reads up to data[25] inside the payload.
  if (size < 33 || size > std::numeric_limits<int32_t>::max() ||
      !std::equal(kSignature, kSignature + 8, data) || !std::equal(data + 12, data + 16, "IHDR")) {
    problem = "PNG data of " + std::to_string(size) + " bytes has no image header";
    return false;
  }
  const uint32_t width = bigEndian32(data + 16);
  const uint32_t height = bigEndian32(data + 20);
  const int bitDepth = data[24];
  const int colourType = data[25];
  // Compared as unsigned, so a huge stored width can't turn negative; w and h are positive here,
  // as verify skips empty tiles.
  if (width != static_cast<uint32_t>(w) || height != static_cast<uint32_t>(h)) {
    problem = "PNG image of " + std::to_string(width) + "x" + std::to_string(height) + " in a tile of " +
              sizeText(w, h);
    return false;
  }
  // The PNG codec writes 24-bit pixels as 8-bit RGB and 16-bit ones as
  // 16-bit greyscale.
  const bool matches = kind.depth == 24 ? bitDepth == 8 && colourType == 2 : bitDepth == 16 && colourType == 0;
  if (!matches) {
    problem = "PNG of bit depth " + std::to_string(bitDepth) + ", colour type " + std::to_string(colourType) +
              " in a map of " + std::to_string(kind.depth) + "-bit pixels";
    return false;
  }
  pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(kind.depth / 8));
  // The header checks above read only the first 26 bytes, so damage further on shows up only in
  // this full decode.
  if (!readPNG(data, static_cast<int32_t>(size), pixels.data(), static_cast<int32_t>(pixels.size()), log)) {
    problem = "PNG data does not decode";
    return false;
  }
  return true;
}

}  // namespace maptree
