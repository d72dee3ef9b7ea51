#include "tilefeed/gdalReader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/report.h"

namespace maptree {
namespace {

// The directory of the running program, from the kernel's own link (argv[0]
// and the search path can both name something else). Empty when unknown.
std::string programDirectory() {
  std::vector<char> path(4096);
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
    return std::string();
  }
  std::string exe(path.data(), static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

const GdalModuleFunctions* GdalReader::module() {
  if (tried) {
    return functions;
  }
  tried = true;
  const std::string dir = programDirectory();
  if (dir.empty()) {
    reportSystemError("Cannot load the GDAL reader", "/proc/self/exe");
    return nullptr;
  }
  // Beside the program in a build tree; in the library directory relative
  // to the program's once installed (the build says where).
  std::vector<std::string> candidates{dir + "/" + kGdalModuleFile};
#ifdef MAPTREE_GDAL_MODULE_DIR
  candidates.push_back(dir + "/" MAPTREE_GDAL_MODULE_DIR "/" + kGdalModuleFile);
#endif
  std::string found;
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) {
    errno = ENOENT;
    reportSystemError("Cannot load the GDAL reader", candidates.back());
    return nullptr;
  }
  // RTLD_NODELETE: GDAL registers handlers that run at exit.
  void* handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    reportError("Cannot load the GDAL reader", found, ::dlerror());
    return nullptr;
  }
  using Entry = const GdalModuleFunctions* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kGdalModuleEntry));
  const GdalModuleFunctions* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->version != kGdalModuleVersion) {
    reportError("Cannot load the GDAL reader", found, "made by another build of tilefeed");
    return nullptr;
  }
  table->registerDrivers();
  functions = table;
  return functions;
}

ImportResult GdalReader::importImage(const std::string& path, const WorldRect* rect, const GdalSettings& settings,
                                     GdalTarget target, BandSink& sink, WorldRect* placed) {
  const GdalModuleFunctions* gdal = module();
  if (gdal == nullptr) {
    return ImportResult::kFailed;
  }
  return gdal->importImage(path, rect, settings, target, sink, placed);
}

bool GdalReader::checkImage(const std::string& path, const GdalSettings& settings) {
  const GdalModuleFunctions* gdal = module();
  return gdal != nullptr && gdal->checkImage(path, settings);
}

}  // namespace maptree
