// Directories whose names survive a power cut. mkdir(2) puts the new name in
// the parent directory, which the system writes back when it pleases: until
// the parent is synced a cut may take the directory, and everything later
// written and synced inside it, away. Every directory the tools create goes
// through here.
#ifndef MAPTREE_BASE_DURABLEDIRECTORY_H
#define MAPTREE_BASE_DURABLEDIRECTORY_H

#include <sys/types.h>

#include <string>

#include "base/env.h"

namespace maptree {

// How createDurableDirectory treats a name that is there already.
enum class ExistingDirectory {
  kAccept,  // fine (whatever it is: the caller's open reports a non-directory)
  kRefuse,  // a failure (EEXIST): the caller needs a directory of its own
};

// Creates the directory path (mode 0777 less the umask) and, when durable,
// syncs its parent, so that the name is on disk before anything inside it
// is relied on. With ExistingDirectory::kAccept a path that exists is taken
// as it is, and its parent is synced all the same: an earlier run may have
// created it and been killed before its own sync, and only this sync tells
// that the name has reached the disk. Reports "<failure>: path: <errno text>"
// when the directory cannot be created and "Cannot sync directory: parent:
// <errno text>" when its parent cannot be synced; false in both cases.
// A trailing "/" on path is ignored.
bool createDurableDirectory(Env& env, const std::string& path, ExistingDirectory existing, bool durable,
                            const std::string& failure = "Cannot create directory");

// The directory holding path: "." for a bare name, "/" for a name at the
// root. A trailing "/" on path is ignored.
std::string parentDirectory(const std::string& path);

}  // namespace maptree

#endif
