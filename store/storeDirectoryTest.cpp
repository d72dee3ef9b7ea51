#include "store/storeDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/testDir.h"

namespace maptree {
namespace {

void touch(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  std::fclose(file);
}

// The lock file comes before the index when a run starts a store: a second
// run that looks in between must see a store being started, which it may
// open (it then waits for the lock), not foreign files.
TEST(StoreDirectoryTest, TellsStoresFromOtherDirectories) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // none: no directory at all
    bool directory;
    StoreDirectory state;
  } cases[] = {
      {"missing", {}, false, StoreDirectory::kMissing},
      {"empty", {}, true, StoreDirectory::kEmpty},
      {"being started", {"lock"}, true, StoreDirectory::kEmpty},
      {"store", {"lock", "index.dat", "0"}, true, StoreDirectory::kStore},
      {"foreign", {"1"}, true, StoreDirectory::kForeign},
      {"foreign with a lock", {"lock", "notes.txt"}, true, StoreDirectory::kForeign},
  };
  for (const auto& c : cases) {
    TestDir dir;
    const std::string path = dir.file("store");
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    for (const std::string& name : c.files) {
      touch(path + "/" + name);
    }
    EXPECT_EQ(inspectStoreDirectory(path), c.state) << c.name;
    const bool refused = c.state == StoreDirectory::kForeign || c.state == StoreDirectory::kUnreadable;
    EXPECT_EQ(storeDirectoryRefusal(path, c.state).ok(), !refused) << c.name;
  }
  TestDir dir;
  touch(dir.file("plain"));
  EXPECT_EQ(inspectStoreDirectory(dir.file("plain")), StoreDirectory::kUnreadable);
  EXPECT_EQ(storeDirectoryRefusal("a/b", StoreDirectory::kUnreadable).message(),
            "Refusing store directory: a/b: it is not a directory that can be read");
  EXPECT_EQ(storeDirectoryRefusal("a/b", StoreDirectory::kForeign).message(),
            "Refusing store directory: a/b: it holds files but no index.dat, so it is no tile store; name an empty "
            "or new directory");
}

}  // namespace
}  // namespace maptree
