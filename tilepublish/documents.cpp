#include "tilepublish/documents.h"

#include <fcntl.h>

#include <limits>
#include <new>

#include "base/fileHandle.h"
#include "base/report.h"
#include "tilepublish/chunkFile.h"

namespace maptree {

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

std::string tileXml(int32_t pos, const std::string& typeName, int32_t width, int32_t height,
                    const TileChildren& children) {
  static const char* const kRelativePositions[4] = {"leftUp", "rightUp", "leftDown", "rightDown"};
  std::string xml = "<?xml version=\"1.0\"?><response><maptile pos=\"" + std::to_string(pos) +
                    "\" type=\"" + typeName + "\" attachment=\"1\" sizex=\"" +
                    std::to_string(width) + "\" sizey=\"" + std::to_string(height) + "\">";
  for (size_t i = 0; i < children.size(); ++i) {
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

bool readIconFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FileHandle file = FileHandle::open(path, O_RDONLY);
  if (!file.valid()) {
    reportSystemError("cannot read icon file", path);
    return false;
  }
  // Read to the end rather than trusting the size the file system gives, so
  // that a pipe or a file that changes while it is read still yields what
  // was read; the length line of the chunk caps the icon at 2^31 - 1 bytes.
  constexpr size_t kMaxIcon = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  bytes.clear();
  try {
    std::vector<uint8_t> block(64 * 1024);
    for (;;) {
      const int64_t got = file.readAll(block.data(), block.size());
      if (got < 0) {
        reportSystemError("cannot read icon file", path);
        return false;
      }
      if (bytes.size() + static_cast<size_t>(got) > kMaxIcon) {
        reportError("cannot read icon file", path, "longer than 2147483647 bytes");
        return false;
      }
      bytes.insert(bytes.end(), block.begin(), block.begin() + got);
      if (static_cast<size_t>(got) < block.size()) {
        return true;
      }
    }
  } catch (const std::bad_alloc&) {
    reportError("cannot read icon file", path, "out of memory");
    return false;
  }
}

bool writeServiceFile(const std::string& fileName, const std::string& baseUrl,
                      const std::vector<uint8_t>& icon, Env& env) {
  ChunkFile file(fileName, env);
  file.writeChunkCount(2);
  file.writeTextChunk(serviceXml(baseUrl));
  file.writeChunk(icon);
  return file.close();
}

bool writeGeometryFile(const std::string& fileName, const std::string& baseUrl, Env& env) {
  ChunkFile file(fileName, env);
  file.writeChunkCount(1);
  file.writeTextChunk(geometryXml(baseUrl));
  return file.close();
}

}  // namespace maptree
