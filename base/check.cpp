#include "base/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace maptree {
// Weak, so that a program's own definition replaces it at link time.
__attribute__((weak)) void onBrokenCheck(const char*, const char*) {}

void checkFailed(const char* condition, const char* file) {
  // ".../map/mapTile.cpp" becomes "mapTile": the report names the source, not a path.
  const char* slash = std::strrchr(file, '/');
  std::string name = slash ? slash + 1 : file;
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos) {
    name.erase(dot);
  }
  onBrokenCheck(condition, name.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Broken internal check: %s (source %s)\n", condition, name.c_str());
  std::fflush(stderr);
  std::_Exit(kCheckFailedStatus);
}

}  // namespace maptree
