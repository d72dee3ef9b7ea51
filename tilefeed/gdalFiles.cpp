#include "tilefeed/gdalFiles.h"

#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <dirent.h>
#include <gdal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/report.h"
#include "tilefeed/stripSource.h"

namespace maptree {
namespace {

// Deeper nesting than this is taken for a loop (GDAL refuses it too).
constexpr int kMaxVrtDepth = 32;

struct XmlFree {
  void operator()(CPLXMLNode* node) const { CPLDestroyXMLNode(node); }
};
struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
struct StringListFree {
  void operator()(char** list) const { CSLDestroy(list); }
};

bool gdalVirtualName(const std::string& name) { return name.compare(0, 4, "/vsi") == 0; }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What is found by a file name GDAL would open.
enum class Found { kNothing, kRegular, kRefused };

class FileWalk {
 public:
  // The bytes of every file found so far, each counted once.
  uint64_t bytes() const {
    uint64_t total = 0;
    for (const auto& file : sizes) {
      total += file.second;
    }
    return total;
  }

  // Checks name (a file GDAL will open) and its side files, and, for a
  // virtual raster, its sources. via: the virtual raster that names it
  // (empty for the image itself), for reports. False after a report.
  bool visit(const std::string& name, const std::string& via, int depth) {
    if (depth > kMaxVrtDepth) {
      reportError("Cannot open image", via, "its virtual rasters nest deeper than " +
                                                std::to_string(kMaxVrtDepth) + " levels");
      return false;
    }
    if (!visited.insert(name).second) {
      return true;
    }
    switch (examine(name, via)) {
      case Found::kRefused:
        return false;
      case Found::kNothing:
        return true;  // a connection string or a missing file: GDAL says
      case Found::kRegular:
        break;
    }
    if (!gdalVirtualName(name) && !sideFilesUsable(name)) {
      return false;
    }
    return !isVirtualRaster(name) || visitSources(name, depth);
  }

  // Adds the files of GDAL's own list of the opened dataset (the formats
  // whose data lies in several files).
  void countListed(GDALDatasetH dataset) {
    std::unique_ptr<char*, StringListFree> list(GDALGetFileList(dataset));
    for (char** p = list.get(); p != nullptr && *p != nullptr; ++p) {
      VSIStatBufL status;
      if (VSIStatL(*p, &status) == 0 && VSI_ISREG(status.st_mode)) {
        sizes[identity(*p, status.st_dev, status.st_ino)] = static_cast<uint64_t>(status.st_size);
      }
    }
  }

 private:
  // Stats name; a regular file is counted. via: the virtual raster that
  // names it (empty for the image itself), for the report. A name that
  // finds nothing is left to GDAL, which reports it or reads it as a
  // connection string of its own.
  Found examine(const std::string& name, const std::string& via) {
    // VSIStatL is stat for a name outside /vsi.
    VSIStatBufL status;
    if (VSIStatL(name.c_str(), &status) != 0) {
      return Found::kNothing;
    }
    const auto mode = static_cast<unsigned>(status.st_mode);
    if (!S_ISREG(mode)) {
      return refuse(name, via, "it is " + fileKindName(mode) + ", not a regular file");
    }
    sizes[identity(name, status.st_dev, status.st_ino)] = static_cast<uint64_t>(status.st_size);
    return Found::kRegular;
  }

  // A file is counted once however it is named ("a.tif", "./a.tif"); GDAL's
  // own files (/vsi...) by their names.
  static std::string identity(const std::string& name, uint64_t device, uint64_t inode) {
    return gdalVirtualName(name) ? name : std::to_string(device) + ":" + std::to_string(inode);
  }

  Found refuse(const std::string& name, const std::string& via, const std::string& why) {
    reportError("Cannot open image", name, via.empty() ? why : why + " (a source of " + via + ")");
    return Found::kRefused;
  }

  // GDAL lists the directory of a file it opens and opens the side files it
  // finds there by the file's stem; a FIFO or device among them is refused.
  // Directories are left alone: GDAL never reads one as a side file.
  bool sideFilesUsable(const std::string& name) {
    const std::string dir = directoryOf(name);
    const std::vector<std::string>& entries = entriesOf(dir);
    const std::string base = lowered(baseNameOf(name));
    const std::string stem = base.substr(0, std::min(base.rfind('.'), base.size()));
    // The lowered names are sorted: those that start with the stem follow
    // one another from its lower bound on.
    for (auto it = std::lower_bound(entries.begin(), entries.end(), stem);
         it != entries.end() && it->compare(0, stem.size(), stem) == 0; ++it) {
      const std::string& entry = *it;
      if (entry.size() == stem.size() || entry == base || (entry[stem.size()] != '.' && entry[stem.size()] != '_')) {
        continue;
      }
      const std::string side = dir + "/" + originals[dir][entry];
      struct stat status;
      if (::stat(side.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        reportError("Cannot open image", side,
                    "it is " + fileKindName(status.st_mode) + ", which GDAL would open beside " + name);
        return false;
      }
    }
    return true;
  }

  // The lowered names in dir, sorted, listed once per run.
  const std::vector<std::string>& entriesOf(const std::string& dir) {
    auto found = listings.find(dir);
    if (found != listings.end()) {
      return found->second;
    }
    std::vector<std::string>& names = listings[dir];
    std::map<std::string, std::string>& byLowered = originals[dir];
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string original = e->d_name;
        const std::string low = lowered(original);
        names.push_back(low);
        byLowered.emplace(low, original);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // True when name begins like a VRT document (GDAL's VRT driver takes any
  // file whose first bytes hold "<VRTDataset").
  static bool isVirtualRaster(const std::string& name) {
    VSILFILE* file = VSIFOpenL(name.c_str(), "rb");
    if (file == nullptr) {
      return false;
    }
    char head[1024] = {};
    const size_t got = VSIFReadL(head, 1, sizeof head - 1, file);
    VSIFCloseL(file);
    return std::strstr(std::string(head, got).c_str(), "<VRTDataset") != nullptr;
  }

  bool visitSources(const std::string& name, int depth) {
    std::unique_ptr<CPLXMLNode, XmlFree> root(CPLParseXMLFile(name.c_str()));
    if (!root) {
      return true;  // GDAL will refuse it
    }
    std::vector<std::string> sources;
    collectSources(root.get(), directoryOf(name), &sources);
    for (const std::string& source : sources) {
      if (!visit(source, name, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  // The file names of SourceFilename (every kind of source, mask and
  // overview bands included) and SourceDataset (a warped VRT) elements
  // below node, made relative to dir where the element says so.
  static void collectSources(const CPLXMLNode* node, const std::string& dir, std::vector<std::string>* out) {
    for (const CPLXMLNode* n = node; n != nullptr; n = n->psNext) {
      if (n->eType != CXT_Element) {
        continue;
      }
      if (EQUAL(n->pszValue, "SourceFilename") || EQUAL(n->pszValue, "SourceDataset")) {
        const char* file = CPLGetXMLValue(n, nullptr, "");
        const bool relative = CPLTestBool(CPLGetXMLValue(n, "relativeToVRT", "0"));
        if (file[0] != '\0') {
          out->push_back(relative && file[0] != '/' ? dir + "/" + file : std::string(file));
        }
      }
      collectSources(n->psChild, dir, out);
    }
  }

  std::set<std::string> visited;
  std::map<std::string, uint64_t> sizes;
  std::map<std::string, std::vector<std::string>> listings;
  std::map<std::string, std::map<std::string, std::string>> originals;
};

}  // namespace

bool checkGdalImage(const std::string& path, const GdalSettings& settings) {
  FileWalk walk;
  if (!walk.visit(path, std::string(), 0)) {
    return false;
  }
  std::unique_ptr<void, DatasetCloser> dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr, nullptr));
  if (!dataset) {
    reportError("Cannot read image", path, "GDAL cannot open it as a raster image");
    return false;
  }
  walk.countListed(dataset.get());
  const auto width = static_cast<uint64_t>(std::max(0, GDALGetRasterXSize(dataset.get())));
  const auto height = static_cast<uint64_t>(std::max(0, GDALGetRasterYSize(dataset.get())));
  if (!declaredSizeCredible(width, height, walk.bytes(), settings.sizeLimit)) {
    reportIncredibleSize("Cannot read image", path, width, height, walk.bytes());
    return false;
  }
  return true;
}

}  // namespace maptree
