/*
 * Patches PNG and TIFF files that are held in memory as byte vectors. The PNG side walks the
 * chunks into records of offset, length and type; a caller that changes a chunk's bytes then
 * passes its record back to have the CRC renewed. The TIFF side parses the first directory afresh
 * on each call, so its lookups and setters share no state and act on the first entry with a
 * matching tag. Edits overwrite bytes in place and leave the vector's size alone, so offsets from
 * an earlier listing stay usable.
 */
#include "tools/imagegen/fixtureEdit.h"

#include <array>

namespace maptree {
namespace imagegen {
namespace {

// The CRC-32 of PNG (ISO 3309, polynomial 0xedb88320, reflected).
uint32_t crc32(const uint8_t* data, size_t size) {
  // Built on the first call. Each entry is one byte value shifted through eight bit steps, which
  // lets the loop below consume a whole byte at a time.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // PNG wants the register to start with all bits set and to be inverted at the end. For no input
  // the two cancel and the result is 0.
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// These accessors do no range check: the caller must know that all bytes from at onwards lie
// inside the vector.
uint16_t getUint16LE(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t getUint32LE(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void putUint16LE(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putUint32LE(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

uint32_t getUint32BE(const std::vector<uint8_t>& b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

void putUint32BE(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& png) {
  std::vector<PngChunk> chunks;
  size_t at = 8;
  // 12 is the size of an empty chunk: 4 bytes each of length, type and CRC.
  while (at + 12 <= png.size()) {
    PngChunk c;
    c.offset = at;
    c.length = getUint32BE(png, at);
    c.type.assign(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    // Subtracting on the right cannot wrap, because the loop condition guarantees at + 12 <= size.
    // Adding a huge length to at could wrap where size_t has 32 bits.
    if (c.length > png.size() - at - 12) break;
    chunks.push_back(c);
    at += 12 + static_cast<size_t>(c.length);
  }
  return chunks;
}

PngChunk findPngChunk(const std::vector<uint8_t>& png, const std::string& type) {
  for (const PngChunk& c : pngChunks(png)) {
    if (c.type == type) return c;
  }
  return PngChunk{};
}

void fixPngChunkCrc(std::vector<uint8_t>& png, const PngChunk& chunk) {
  // The length field is not part of the sum. An IHDR at offset 8 with 13 data bytes is summed over
  // 17 bytes from offset 12, and its CRC lands at offset 29.
  const uint32_t crc = crc32(png.data() + chunk.offset + 4, 4 + static_cast<size_t>(chunk.length));
  putUint32BE(png, chunk.offset + 8 + chunk.length, crc);
}

std::vector<TiffEntry> tiffEntries(const std::vector<uint8_t>& tiff) {
  std::vector<TiffEntry> entries;
  // The size test must come first, as the reads after it need the 8 header bytes.
  if (tiff.size() < 8 || tiff[0] != 'I' || tiff[1] != 'I' || getUint16LE(tiff, 2) != 42) return entries;
  const size_t ifd = getUint32LE(tiff, 4);
  if (ifd + 2 > tiff.size()) return entries;
  const size_t count = getUint16LE(tiff, ifd);
  // A count larger than the file can hold yields just the entries that fit whole. With the
  // directory at 8, the first entry spans bytes 10 to 21 and needs a file of 22 bytes.
  for (size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= tiff.size(); ++i) {
    TiffEntry e;
    e.offset = ifd + 2 + 12 * i;
    e.tag = getUint16LE(tiff, e.offset);
    e.type = getUint16LE(tiff, e.offset + 2);
    e.count = getUint32LE(tiff, e.offset + 4);
    // A single SHORT fills the first two bytes of the four-byte field, so the other two must not
    // leak into the value.
    e.value = e.type == 3 && e.count == 1 ? getUint16LE(tiff, e.offset + 8) : getUint32LE(tiff, e.offset + 8);
    entries.push_back(e);
  }
  return entries;
}

bool setTiffValue(std::vector<uint8_t>& tiff, uint16_t tag, uint32_t value) {
  for (const TiffEntry& e : tiffEntries(tiff)) {
    if (e.tag != tag) continue;
    if (e.type == 3 && value <= 0xffff) {
      // 65535 is still stored here; 65536 takes the other branch.
      putUint16LE(tiff, e.offset + 8, static_cast<uint16_t>(value));
    } else {
      // A value past 16 bits turns a SHORT entry into a LONG one.
      putUint16LE(tiff, e.offset + 2, 4);
      putUint32LE(tiff, e.offset + 8, value);
    }
    return true;
  }
  return false;
}

namespace {

// Where element index of the entry's values lies; 0 when outside the file.
size_t tiffElementOffset(const std::vector<uint8_t>& tiff, const TiffEntry& e, uint32_t index) {
  const size_t size = e.type == 3 ? 2 : 4;
  if ((e.type != 3 && e.type != 4) || index >= e.count) return 0;
  // Values of four bytes or less in total sit in the entry itself: two SHORTs are inline, while
  // two LONGs (8 bytes) lie at the stored offset.
  const size_t base = size * e.count <= 4 ? e.offset + 8 : getUint32LE(tiff, e.offset + 8);
  const size_t at = base + size * index;
  // 0 can stand for failure because the file's first bytes belong to the header.
  return at + size <= tiff.size() ? at : 0;
}

}  // namespace

bool setTiffArrayValue(std::vector<uint8_t>& tiff, uint16_t tag, uint32_t index, uint32_t value) {
  for (const TiffEntry& e : tiffEntries(tiff)) {
    if (e.tag != tag) continue;
    const size_t at = tiffElementOffset(tiff, e, index);
    if (at == 0) return false;
    if (e.type == 3) {
      // The entry stays SHORT, unlike in setTiffValue, because its elements are packed two bytes
      // apart; the low 16 bits of value are stored.
      putUint16LE(tiff, at, static_cast<uint16_t>(value));
    } else {
      putUint32LE(tiff, at, value);
    }
    return true;
  }
  return false;
}

uint32_t getTiffArrayValue(const std::vector<uint8_t>& tiff, uint16_t tag, uint32_t index) {
  for (const TiffEntry& e : tiffEntries(tiff)) {
    if (e.tag != tag) continue;
    const size_t at = tiffElementOffset(tiff, e, index);
    if (at == 0) return 0;
    return e.type == 3 ? getUint16LE(tiff, at) : getUint32LE(tiff, at);
  }
  return 0;
}

bool renameTiffTag(std::vector<uint8_t>& tiff, uint16_t tag, uint16_t newTag) {
  for (const TiffEntry& e : tiffEntries(tiff)) {
    if (e.tag == tag) {
      // Just the two tag bytes change. The entry keeps its place, so the directory is not sorted
      // again by tag.
      putUint16LE(tiff, e.offset, newTag);
      return true;
    }
  }
  return false;
}

}  // namespace imagegen
}  // namespace maptree
