// The XML texts of the published documents and the writers of the two
// description files. Each XML text is one line that ends with exactly one
// blank after its last ">". The base URL is escaped for an XML attribute
// value; every other value is a number or a fixed name.
#ifndef MAPTREE_TILEPUBLISH_DOCUMENTS_H
#define MAPTREE_TILEPUBLISH_DOCUMENTS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/env.h"

namespace maptree {

// text with &, <, >, " and ' replaced by their XML entities; any other byte
// is kept as it is.
std::string xmlAttributeEscape(const std::string& text);

// The service description: one connection whose address is baseUrl followed
// by "geometry.mxml". 168 bytes plus the escaped base URL.
std::string serviceXml(const std::string& baseUrl);

// The geometry description: the texture root at baseUrl + "texture/0.mxml"
// and the height field root at baseUrl + "heightfield/0.mxml". 269 bytes plus
// twice the escaped base URL.
std::string geometryXml(const std::string& baseUrl);

// Child numbers of a tile document in link order: leftUp, rightUp, leftDown,
// rightDown. 0 means no child.
using TileChildren = std::array<int32_t, 4>;

// The tile document of node pos: its type name, pixel size, one submaptile
// link per nonzero child number (address "<number>.mxml", relative to the
// document itself) in link order, and the closing.
std::string tileXml(int32_t pos, const std::string& typeName, int32_t width, int32_t height,
                    const TileChildren& children);

// The same with each link's address given (link order; empty: no link), for
// documents whose children lie elsewhere, such as a partition's documents
// in a subdirectory ("p/X/Y/0.mxml"). The address is escaped.
std::string tileXmlWithAddresses(int32_t pos, const std::string& typeName, int32_t width, int32_t height,
                                 const std::array<std::string, 4>& addresses);

// An icon is a small image; a longer file is no icon.
constexpr int64_t kMaxIconBytes = int64_t{16} << 20;

// Reads the whole file at path into bytes. Reports "cannot read icon file"
// naming path and returns false when it cannot be opened or read, is not a
// regular file (a FIFO, a device, a directory), or holds more than
// kMaxIconBytes.
bool readIconFile(const std::string& path, std::vector<uint8_t>& bytes, Env& env = posixEnv());

// Why text cannot stand in an XML document, or empty when it can: a byte
// that starts no well-formed UTF-8 character, or a character XML 1.0 does
// not allow (controls other than tab, line feed and carriage return,
// surrogates, U+FFFE, U+FFFF). The C1 controls U+0080..U+009F, which XML
// allows but no URL means, are refused too.
std::string xmlTextProblem(const std::string& text);

// Writes fileName as a chunk file of two chunks: serviceXml(baseUrl) and the
// icon bytes. Failures to create or write the file are reported (see
// ChunkFile). Returns true when the whole file was written.
bool writeServiceFile(const std::string& fileName, const std::string& baseUrl,
                      const std::vector<uint8_t>& icon, Env& env = posixEnv());

// Writes fileName as a chunk file of one chunk, geometryXml(baseUrl).
// Reports like writeServiceFile; true when the whole file was written.
bool writeGeometryFile(const std::string& fileName, const std::string& baseUrl, Env& env = posixEnv());

}  // namespace maptree

#endif
