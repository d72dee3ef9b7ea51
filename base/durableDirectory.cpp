/*
 * Creates a directory and then syncs the one above it, both taken from the same path without its
 * trailing slashes, and reports whichever step fails.
 */
#include "base/durableDirectory.h"

#include <cerrno>

#include "base/report.h"

namespace maptree {
namespace {

std::string withoutSlash(std::string path) {
  // Stops at one character, so that "/" stays the root and does not become empty.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

std::string parentDirectory(const std::string& path) {
  const std::string p = withoutSlash(path);
  const std::string::size_type slash = p.rfind('/');
  // "a/b" gives "a", "/a" gives "/" and "a" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

bool createDurableDirectory(Env& env, const std::string& path, ExistingDirectory existing, bool durable,
                            const std::string& failure) {
  const std::string directory = withoutSlash(path);
  if (!env.createDirectory(directory, 0777) && (errno != EEXIST || existing == ExistingDirectory::kRefuse)) {
    reportSystemError(failure, directory);
    return false;
  }
  const std::string parent = parentDirectory(directory);
  if (durable && !env.syncDirectory(parent)) {
    reportSystemError("Cannot sync directory", parent);
    return false;
  }
  return true;
}

}  // namespace maptree
