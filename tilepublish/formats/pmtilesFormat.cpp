#include "tilepublish/formats/pmtilesFormat.h"

#include <cmath>
#include <utility>

namespace maptree {
namespace {

void putVarint(std::vector<uint8_t>& out, uint64_t value) {
  // Seven bits a byte, least significant first; the high bit says more follow.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Degrees in units of 1e-7, rounded half away from zero, as a signed 32-bit
// value (the header's form; +-180 degrees fits).
uint64_t e7(double degrees) {
  const auto v = static_cast<int32_t>(std::lround(degrees * 1e7));
  return static_cast<uint32_t>(v);
}

}  // namespace

uint64_t pmtilesTileId(int32_t z, int64_t x, int64_t y) {
  // (4^z - 1) / 3 tiles of the zooms below: 4^z - 1 is 3 times a whole
  // number, so the division is exact.
  const uint64_t below = ((uint64_t{1} << (2 * z)) - 1) / 3;
  auto tx = static_cast<uint64_t>(x);
  auto ty = static_cast<uint64_t>(y);
  uint64_t d = 0;
  // The Hilbert curve from the largest quadrant down: at each step s (half
  // the current square's side) the quadrant (rx, ry) adds its place on the
  // curve, (3 rx) xor ry, times the s^2 cells of a quadrant, then the
  // coordinates are turned into that quadrant's own orientation.
  for (uint64_t s = (uint64_t{1} << z) >> 1; s > 0; s >>= 1) {
    const uint64_t rx = (tx & s) != 0 ? 1 : 0;
    const uint64_t ry = (ty & s) != 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        // Mirrored within the quadrant; only the bits below s matter from
        // here on, and s - 1 - t has the same ones as (2^z - 1) - t.
        tx = s - 1 - tx;
        ty = s - 1 - ty;
      }
      std::swap(tx, ty);
    }
  }
  return below + d;
}

std::vector<uint8_t> pmtilesDirectory(const std::vector<PmtilesEntry>& entries) {
  std::vector<uint8_t> out;
  putVarint(out, entries.size());
  uint64_t last = 0;
  for (const PmtilesEntry& e : entries) {
    putVarint(out, e.tileId - last);
    last = e.tileId;
  }
  for (const PmtilesEntry& e : entries) {
    putVarint(out, e.runLength);
  }
  for (const PmtilesEntry& e : entries) {
    putVarint(out, e.length);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool continues = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    putVarint(out, continues ? 0 : entries[i].offset + 1);
  }
  return out;
}

std::vector<uint8_t> pmtilesHeader(const PmtilesHeader& h) {
  std::vector<uint8_t> out = {'P', 'M', 'T', 'i', 'l', 'e', 's', 3};
  for (const uint64_t v : {h.rootOffset, h.rootLength, h.metadataOffset, h.metadataLength, h.leavesOffset,
                           h.leavesLength, h.dataOffset, h.dataLength, h.addressedTiles, h.tileEntries,
                           h.tileContents}) {
    putLE(out, v, 8);
  }
  out.push_back(h.clustered ? 1 : 0);
  out.push_back(1);  // internal compression: none
  out.push_back(1);  // tile compression: none (the images compress themselves)
  out.push_back(h.tileType);
  out.push_back(h.minZoom);
  out.push_back(h.maxZoom);
  for (const double v : {h.west, h.south, h.east, h.north}) {
    putLE(out, e7(v), 4);
  }
  out.push_back(h.centerZoom);
  putLE(out, e7(h.centerLon), 4);
  putLE(out, e7(h.centerLat), 4);
  return out;
}

}  // namespace maptree
