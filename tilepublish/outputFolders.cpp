#include "tilepublish/outputFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/report.h"
#include "tilepublish/chunkFile.h"
#include "tilepublish/documents.h"

namespace maptree {

namespace {

// Why path is not a directory one can publish into, or empty when it is.
std::string folderProblem(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    return std::strerror(errno);
  }
  return S_ISDIR(status.st_mode) ? std::string() : "not a directory";
}

}  // namespace

bool outputFoldersUsable(const std::string& destination, bool texture, bool heightfield) {
  // "www" names the directory as "www/" does; an empty destination is the
  // current directory, whose folders are then "texture" and "heightfield".
  const std::string prefix = destination.empty() || destination.back() == '/' ? destination : destination + "/";
  std::vector<std::string> folders;
  if (texture) {
    folders.push_back(prefix + "texture");
  }
  if (heightfield) {
    folders.push_back(prefix + "heightfield");
  }
  std::string mkdir = "mkdir -p";
  for (const std::string& folder : folders) {
    mkdir += " " + folder;
  }
  std::vector<std::string> paths = {prefix.empty() ? std::string(".") : prefix};
  paths.insert(paths.end(), folders.begin(), folders.end());
  for (const std::string& path : paths) {
    const std::string problem = folderProblem(path);
    if (!problem.empty()) {
      reportError("cannot publish", path,
                  problem + "; the destination and its folders must exist, nothing was written (" + mkdir + ")");
      return false;
    }
  }
  return true;
}

bool writeEmptyMapDocument(const std::string& fileName, Env& env) {
  ChunkFile file(fileName, env);
  file.writeChunkCount(2);
  file.writeTextChunk(tileXml(0, "RAW", 0, 0, TileChildren{0, 0, 0, 0}));
  file.writeChunk(nullptr, 0);
  return file.close();
}

}  // namespace maptree
