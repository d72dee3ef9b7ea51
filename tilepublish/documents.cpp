/*
 * Builds the XML documents of a published map as strings, reads the icon stored beside the service
 * document, and writes the service and geometry files through ChunkFile. The service document
 * points to geometry.mxml, which in turn points to texture/0.mxml and heightfield/0.mxml; tile
 * documents then link to their children. Addresses pass through xmlAttributeEscape, and every
 * document ends with one blank after its closing tag. File functions report a failure and return
 * false, while xmlTextProblem returns a description, empty when the text is acceptable.
 */
#include "tilepublish/documents.h"

#include <cerrno>
#include <cstdio>

#include <limits>
#include <memory>
#include <new>

#include "base/report.h"
#include "tilepublish/chunkFile.h"

namespace maptree {

// Replaces in a single pass, so the ampersand of an inserted entity is not escaped again: a&b
// becomes a&amp;b. Text that is already escaped would be escaped twice. Other bytes, including
// control characters and UTF-8 sequences, are copied unchanged.
std::string xmlAttributeEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

// The file name is appended to baseUrl directly, so baseUrl must bring its own final slash:
// "maps/" gives "maps/geometry.mxml".
std::string serviceXml(const std::string& baseUrl) {
  return "<?xml version=\"1.0\"?><response><service name=\"satellite map\"><icon attachment=\"1\" />"
         "<connections><url address=\"" +
         xmlAttributeEscape(baseUrl + "geometry.mxml") +
         "\"></url></connections></service></response> ";
}

std::string geometryXml(const std::string& baseUrl) {
  return "<?xml version=\"1.0\"?><response><geometry type=\"maptree\" base=\"sphere\"><texture>"
         "<connections><url address=\"" +
         xmlAttributeEscape(baseUrl + "texture/0.mxml") +
         "\"></url></connections></texture><heightfield><connections><url address=\"" +
         xmlAttributeEscape(baseUrl + "heightfield/0.mxml") +
         "\"></url></connections></heightfield></geometry></response> ";
}

// The index in children selects the quadrant, and the value names the child's file: 7 at index 1
// yields relpos "rightUp" and address "7.mxml". typeName goes in unescaped, so it must contain no
// XML special characters.
std::string tileXml(int32_t pos, const std::string& typeName, int32_t width, int32_t height,
                    const TileChildren& children) {
  static const char* const kRelativePositions[4] = {"leftUp", "rightUp", "leftDown", "rightDown"};
  std::string xml = "<?xml version=\"1.0\"?><response><maptile pos=\"" + std::to_string(pos) +
                    "\" type=\"" + typeName + "\" attachment=\"1\" sizex=\"" +
                    std::to_string(width) + "\" sizey=\"" + std::to_string(height) + "\">";
  for (size_t i = 0; i < children.size(); ++i) {
    // 0 can stand for "no child" because 0.mxml is the file geometryXml starts from.
    if (children[i] == 0) {
      continue;
    }
    xml += "<submaptile relpos=\"";
    xml += kRelativePositions[i];
    xml += "\"><connections><url address=\"" + std::to_string(children[i]) +
           ".mxml\" /></connections></submaptile>";
  }
  xml += "</maptile></response> ";
  return xml;
}

// Differs from tileXml in taking complete addresses: they are escaped, get no ".mxml" appended,
// and an empty one means no child in that quadrant.
std::string tileXmlWithAddresses(int32_t pos, const std::string& typeName, int32_t width, int32_t height,
                                 const std::array<std::string, 4>& addresses) {
  static const char* const kRelativePositions[4] = {"leftUp", "rightUp", "leftDown", "rightDown"};
  std::string xml = "<?xml version=\"1.0\"?><response><maptile pos=\"" + std::to_string(pos) +
                    "\" type=\"" + typeName + "\" attachment=\"1\" sizex=\"" +
                    std::to_string(width) + "\" sizey=\"" + std::to_string(height) + "\">";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i].empty()) {
      continue;
    }
    xml += "<submaptile relpos=\"";
    xml += kRelativePositions[i];
    xml += "\"><connections><url address=\"" + xmlAttributeEscape(addresses[i]) +
           "\" /></connections></submaptile>";
  }
  xml += "</maptile></response> ";
  return xml;
}

bool readIconFile(const std::string& path, std::vector<uint8_t>& bytes, Env& env) {
  // Only a regular file: a FIFO would block the run for ever, a device
  // could be read without end.
  std::unique_ptr<EnvFile> file = env.openFile(path, OpenMode::kRead, 0, PathKind::kInputFile);
  if (!file) {
    // errno is examined before any other call can change it; EINVAL is taken to mean that the path
    // is not a regular file.
    if (errno == EINVAL) {
      reportError("cannot read icon file", path, "not a regular file");
    } else {
      reportSystemError("cannot read icon file", path);
    }
    return false;
  }
  const int64_t size = file->size();
  if (size < 0) {
    reportSystemError("cannot read icon file", path);
    return false;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory; exactly
  // kMaxIconBytes is still accepted.
  if (size > kMaxIconBytes) {
    reportError("cannot read icon file", path,
                std::to_string(size) + " bytes, more than the " + std::to_string(kMaxIconBytes) +
                    " an icon may have");
    return false;
  }
  try {
    bytes.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    reportError("cannot read icon file", path, "out of memory");
    return false;
  }
  // An empty file skips the read and succeeds with an empty icon.
  const int64_t got = size > 0 ? file->readAt(0, bytes.data(), bytes.size()) : 0;
  if (got < 0) {
    reportSystemError("cannot read icon file", path);
    return false;
  }
  // A file cut while it was read yields what it still held.
  bytes.resize(static_cast<size_t>(got));
  return true;
}

// Returns the first problem with its byte offset, counted from 0. It is stricter than XML 1.0,
// refusing 0x7f and U+0080 to U+009F as well.
std::string xmlTextProblem(const std::string& text) {
  // XML 1.0 characters: tab, line feed, carriage return, U+0020..U+D7FF,
  // U+E000..U+FFFD and U+10000..U+10FFFF, in well-formed UTF-8.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    char where[96];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        std::snprintf(where, sizeof where, "byte %zu is the control character 0x%02x", i, c);
        return where;
      }
      if (c == 0x7f) {
        std::snprintf(where, sizeof where, "byte %zu is the control character 0x7f", i);
        return where;
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xbf) gets 0 and
    // is refused below.
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0fu : c & 0x1fu;
    // The length test must precede the loop, which would otherwise read past the end of a
    // truncated sequence.
    bool valid = length > 0 && c < 0xf5 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (p[i + k] & 0xc0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
      code = (code << 6) | (p[i + k] & 0x3fu);
    }
    // Overlong forms, surrogates and the two non-characters XML excludes.
    const uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    // C0 AF, for instance, decodes to 0x2F, which is below 0x80 and therefore an overlong form.
    valid = valid && code >= smallest && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) && code != 0xfffe &&
            code != 0xffff;
    if (!valid) {
      std::snprintf(where, sizeof where, "byte %zu starts no UTF-8 character that XML can hold", i);
      return where;
    }
    if (code >= 0x80 && code < 0xa0) {
      std::snprintf(where, sizeof where, "byte %zu starts the control character U+%04X", i, code);
      return where;
    }
    i += length;
  }
  return std::string();
}

// The count must match the chunks written after it. The icon is the second chunk, so counted from
// 0 it has index 1, the number in serviceXml's attachment attribute.
bool writeServiceFile(const std::string& fileName, const std::string& baseUrl,
                      const std::vector<uint8_t>& icon, Env& env) {
  ChunkFile file(fileName, env);
  file.writeChunkCount(2);
  file.writeTextChunk(serviceXml(baseUrl));
  file.writeChunk(icon);
  // ChunkFile remembers a failed open or write, so this one result covers all the calls above.
  return file.close();
}

bool writeGeometryFile(const std::string& fileName, const std::string& baseUrl, Env& env) {
  ChunkFile file(fileName, env);
  file.writeChunkCount(1);
  file.writeTextChunk(geometryXml(baseUrl));
  return file.close();
}

}  // namespace maptree
