// Files of a directory export (XYZ tiles, terrain tiles) written below its
// root, creating the directories on the way.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_TILEDIRECTORY_H
#define MAPTREE_TILEPUBLISH_FORMATS_TILEDIRECTORY_H

#include <cstddef>
#include <set>
#include <string>

namespace maptree {

class TileDirectory final {
 public:
  // root must exist (the export's temporary directory).
  explicit TileDirectory(std::string root);
  // Writes root + "/" + relative (whose directories are made when missing)
  // with the bytes; the file must not exist. False, reported, on failure.
  bool write(const std::string& relative, const void* data, size_t size);

 private:
  bool makeDirectory(const std::string& path);
  std::string root;
  std::set<std::string> made;  // directories created so far
};

}  // namespace maptree

#endif
