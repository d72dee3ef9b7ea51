#include "store/storeDirectory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "format/storeFiles.h"
#include "store/blockDir.h"

namespace maptree {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

StoreDirectory inspectStoreDirectory(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? StoreDirectory::kMissing : StoreDirectory::kUnreadable;
  }
  if (!S_ISDIR(status.st_mode)) {
    return StoreDirectory::kUnreadable;
  }
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    return StoreDirectory::kUnreadable;
  }
  bool anything = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    if (std::strcmp(entry->d_name, kIndexFileName) == 0) {
      return StoreDirectory::kStore;
    }
    // The lock comes first when a run starts a store: a run that looks in
    // before the index is there meets a store being started, not foreign
    // files; it then waits for the lock.
    if (std::strcmp(entry->d_name, kLockFileName) == 0) {
      continue;
    }
    anything = true;
  }
  return anything ? StoreDirectory::kForeign : StoreDirectory::kEmpty;
}

Status storeDirectoryRefusal(const std::string& path, StoreDirectory state) {
  if (state == StoreDirectory::kForeign) {
    return Status::invalidArgument(
               path, "it holds files but no index.dat, so it is no tile store; name an empty or new directory")
        .withContext("Refusing store directory");
  }
  if (state == StoreDirectory::kUnreadable) {
    return Status::invalidArgument(path, "it is not a directory that can be read")
        .withContext("Refusing store directory");
  }
  return Status();
}

}  // namespace maptree
