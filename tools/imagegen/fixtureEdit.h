// Byte-level editing of generated PNG and TIFF files, for fixtures of
// damaged input: listing a PNG's chunks and fixing a chunk's CRC after a
// change, listing and rewriting the entries of a little-endian TIFF's first
// directory.
#ifndef MAPTREE_TOOLS_IMAGEGEN_FIXTUREEDIT_H
#define MAPTREE_TOOLS_IMAGEGEN_FIXTUREEDIT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace maptree {
namespace imagegen {

// offset: where the chunk's 4-byte length starts; the type follows at
// offset + 4, the data at offset + 8, the CRC at offset + 8 + length.
struct PngChunk {
  size_t offset = 0;
  uint32_t length = 0;
  std::string type;
};

// The chunks behind the 8-byte signature, in file order, up to the first one
// that does not fit the file.
std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& png);

// The first chunk of the type; a chunk of length 0 and empty type when none.
PngChunk findPngChunk(const std::vector<uint8_t>& png, const std::string& type);

// Recomputes the CRC of the chunk (over its type and data) in place.
void fixPngChunkCrc(std::vector<uint8_t>& png, const PngChunk& chunk);

// Big-endian 32-bit read and write, the byte order of PNG.
uint32_t getUint32BE(const std::vector<uint8_t>& bytes, size_t at);
void putUint32BE(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// offset: where the 12-byte directory entry starts. value: the inline value
// (SHORT or LONG with count 1) or the offset of the values.
struct TiffEntry {
  size_t offset = 0;
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;
};

// The entries of the first directory of a classic little-endian ("II") TIFF;
// empty for anything else.
std::vector<TiffEntry> tiffEntries(const std::vector<uint8_t>& tiff);

// Sets the inline value of the first entry with the tag (SHORT or LONG,
// count 1); a SHORT entry becomes LONG when the value needs it. False when
// there is no such entry.
bool setTiffValue(std::vector<uint8_t>& tiff, uint16_t tag, uint32_t value);

// Sets element index of the SHORT or LONG values of the first entry with the
// tag (inline when they fit the entry, else at the entry's value offset).
// False when there is no such entry or element.
bool setTiffArrayValue(std::vector<uint8_t>& tiff, uint16_t tag, uint32_t index, uint32_t value);

// Reads element index likewise; 0 when there is none.
uint32_t getTiffArrayValue(const std::vector<uint8_t>& tiff, uint16_t tag, uint32_t index);

// Changes the tag number of the first entry with the tag, so that readers no
// longer see the field. False when there is no such entry.
bool renameTiffTag(std::vector<uint8_t>& tiff, uint16_t tag, uint16_t newTag);

}  // namespace imagegen
}  // namespace maptree

#endif
