#include "store/blockDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

// The store under test is durable; a write followed by sync() is on disk.
class BlockDirTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockDir> open() {
    log.clear();
    auto store = std::make_unique<BlockDir>(env, dir.path(), options());
    opened = log.text();
    log.clear();
    return store;
  }
  Bytes index() const { return readFileBytes(dir.file("index.dat")); }
  // The names of temporary block files left in the store.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  void write(BlockDir& store, int32_t number, const Bytes& bytes) {
    ASSERT_TRUE(store.writeBlock(number, bytes.data(), static_cast<int32_t>(bytes.size())).ok());
    ASSERT_TRUE(store.sync().ok());
  }

  // A writer's options, its lines going to log.
  BlockDir::Options options(bool durable = true) {
    BlockDir::Options o{true, durable};
    o.log = &log;
    return o;
  }

  TestDir dir;
  FaultInjectionEnv env{posixEnv()};
  CollectingLogger log;
  std::string opened;  // what the last open() logged
};

TEST_F(BlockDirTest, NewStoreAllocatesFromZeroAndWritesThrough) {
  auto store = open();
  EXPECT_EQ(opened, "Index filename: " + dir.path() + "/index.dat\n");
  EXPECT_TRUE(store->isUsable());
  EXPECT_EQ(index(), Bytes{});

  EXPECT_EQ(store->allocateBlock(), 0);
  EXPECT_EQ(index(), Bytes{0x00});
  // Nothing is reserved until the number is written.
  EXPECT_EQ(store->allocateBlock(), 0);
  EXPECT_EQ(index(), Bytes{0x00});

  write(*store, 0, {1, 2, 3});
  EXPECT_EQ(index(), Bytes{0x01});
  EXPECT_EQ(readFileBytes(dir.file("0")), (Bytes{1, 2, 3}));
  EXPECT_EQ(store->allocateBlock(), 1);
  EXPECT_EQ(index(), (Bytes{0x01, 0x00}));
}

TEST_F(BlockDirTest, FreedBlockIsReusedLowestFirstAndReplacedWhole) {
  auto store = open();
  for (int32_t n = 0; n <= 5; ++n) {
    write(*store, store->allocateBlock(), Bytes(10, static_cast<uint8_t>(n)));
  }
  store->freeBlock(2);
  EXPECT_EQ(index(), (Bytes{1, 1, 0, 1, 1, 1}));
  // The freed block keeps its file until the number is written again.
  EXPECT_TRUE(store->blockExists(2));
  EXPECT_TRUE(store->isBlockFree(2));
  EXPECT_FALSE(store->isBlockUsed(2));

  EXPECT_EQ(store->allocateBlock(), 2);
  write(*store, 2, {9, 9});
  EXPECT_EQ(readFileBytes(dir.file("2")), (Bytes{9, 9}));
  EXPECT_EQ(store->getBlockSize(2), 2);
  EXPECT_EQ(index(), (Bytes{1, 1, 1, 1, 1, 1}));
}

TEST_F(BlockDirTest, WritePastTheEndFillsTheGapWithFreeEntries) {
  auto store = open();
  write(*store, 4, {7});
  EXPECT_EQ(index(), (Bytes{0, 0, 0, 0, 1}));
  EXPECT_EQ(store->allocateBlock(), 0);
}

TEST_F(BlockDirTest, SizesAndShortReads) {
  auto store = open();
  EXPECT_EQ(store->getBlockSize(3), 0);
  EXPECT_FALSE(store->blockExists(3));
  write(*store, 0, {1, 2, 3});
  Bytes buffer(6, 0xee);
  EXPECT_TRUE(store->readBlock(0, buffer.data(), 6).ok());
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 0xee, 0xee, 0xee}));

  Bytes untouched(4, 0x55);
  const Status read = store->readBlock(9, untouched.data(), 4);
  EXPECT_EQ(read.message(), "block read error: " + dir.path() + "/9: No such file or directory");
  EXPECT_EQ(read.errorNumber(), ENOENT);
  EXPECT_EQ(untouched, Bytes(4, 0x55));
}

TEST_F(BlockDirTest, ReopenReproducesTheIndexWithoutTruncating) {
  {
    auto store = open();
    write(*store, 0, {1});
    write(*store, 1, {2});
    store->freeBlock(0);
  }
  auto store = open();
  EXPECT_EQ(opened, "Index filename: " + dir.path() + "/index.dat\n");
  EXPECT_EQ(index(), (Bytes{0, 1}));
  EXPECT_TRUE(store->isBlockFree(0));
  EXPECT_FALSE(store->isBlockFree(1));
  EXPECT_EQ(store->allocateBlock(), 0);
}

TEST_F(BlockDirTest, DirectoryPathIsUsedUnchanged) {
  BlockDir store(posixEnv(), dir.path() + "/", options());
  EXPECT_EQ(log.text(), "Index filename: " + dir.path() + "//index.dat\n");
  const Bytes data{4, 2};
  EXPECT_TRUE(store.writeBlock(0, data.data(), 2).ok());
  EXPECT_TRUE(store.sync().ok());
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
}

// A pending write is what the store answers for the block before the group
// is committed; nothing of it is visible under the block's name until then.
TEST_F(BlockDirTest, PendingWritesAreReadBackAndRenamedInWriteOrder) {
  auto store = open();
  write(*store, 0, Bytes(8, 1));
  const Bytes second(3, 2);
  ASSERT_TRUE(store->writeBlock(1, second.data(), 3).ok());
  const Bytes replaced(5, 3);
  ASSERT_TRUE(store->writeBlock(0, replaced.data(), 5).ok());
  EXPECT_EQ(readFileBytes(dir.file("0")), Bytes(8, 1));
  EXPECT_FALSE(fileExists(dir.file("1")));
  EXPECT_EQ(store->getBlockSize(0), 5);
  EXPECT_EQ(store->blockFileLength(1), 3);
  EXPECT_TRUE(store->blockExists(1));
  Bytes buffer(5, 0);
  ASSERT_TRUE(store->readBlock(0, buffer.data(), 5).ok());
  EXPECT_EQ(buffer, replaced);
  env.startRecording(dir.path());
  ASSERT_TRUE(store->sync().ok());
  std::vector<std::string> renamed;
  for (const EnvOperation& op : env.operations()) {
    if (op.kind == EnvOperation::kRename) renamed.push_back(op.other.substr(op.other.rfind('/') + 1));
  }
  EXPECT_EQ(renamed, (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(readFileBytes(dir.file("0")), replaced);
  EXPECT_EQ(readFileBytes(dir.file("1")), second);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A staged write is taken over by the write of the same bytes, which then
// makes no file of its own; nothing reads staged bytes before that write;
// a write of other bytes writes as ever; what no write takes over, and a
// staging that failed, leave no temporary behind.
TEST_F(BlockDirTest, StagedWriteIsTakenOverOnlyByAWriteOfTheSameBytes) {
  auto store = open();
  write(*store, 1, Bytes(4, 9));
  const auto stage = [&](int32_t number, const Bytes& bytes) {
    // Split in two, as a node's links and payload are.
    const size_t half = bytes.size() / 2;
    store->stageBlock(number, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)),
                      std::make_shared<const Bytes>(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()));
  };
  const Bytes a(300, 1), b(300, 2), c(300, 3), d(5, 4), e(7, 5);
  stage(0, a);
  stage(1, b);
  stage(2, d);
  // The temporaries are made on the store's staging threads.
  store->waitForStaging();
  env.setFault([](const EnvOperation& op) {
    return op.kind == EnvOperation::kWrite && op.path.find("/3.tmp.") != std::string::npos ? ENOSPC : 0;
  });
  stage(3, e);
  store->waitForStaging();
  env.setFault(nullptr);
  EXPECT_EQ(temporaries().size(), 3u);
  EXPECT_FALSE(store->blockExists(0));
  Bytes buffer(4, 0);
  ASSERT_TRUE(store->readBlock(1, buffer.data(), 4).ok());
  EXPECT_EQ(buffer, Bytes(4, 9));
  EXPECT_EQ(store->getBlockSize(1), 4);

  env.startRecording(dir.path());
  ASSERT_TRUE(store->writeBlock(0, a.data(), 300).ok());
  const auto created = [&] {
    size_t n = 0;
    for (const EnvOperation& op : env.operations()) n += op.kind == EnvOperation::kOpen;
    return n;
  };
  EXPECT_EQ(created(), 0u);  // the staged temporary was taken over
  ASSERT_TRUE(store->writeBlock(1, c.data(), 300).ok());
  ASSERT_TRUE(store->writeBlock(3, e.data(), 7).ok());
  EXPECT_EQ(created(), 2u);  // other bytes, and after a failed staging: written anew
  ASSERT_TRUE(store->sync().ok());
  EXPECT_EQ(readFileBytes(dir.file("0")), a);
  EXPECT_EQ(readFileBytes(dir.file("1")), c);
  EXPECT_EQ(readFileBytes(dir.file("3")), e);
  EXPECT_FALSE(fileExists(dir.file("2")));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(index(), (Bytes{1, 1, 0, 1}));

  // Nothing is staged in a store that may not write.
  store.reset();
  BlockDir reader(env, dir.path(), BlockDir::Options{false, true});
  reader.stageBlock(0, Bytes(2, 0), std::make_shared<const Bytes>(b));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Groups committed on the committer thread while writes go on: every read
// sees the newest version (pending, being committed, or in place), a block
// rewritten across groups ends with its last bytes, and sync() leaves
// everything in place.
TEST_F(BlockDirTest, OverlappedCommitsKeepEveryVersionReadable) {
  BlockDir::Options options;
  options.overlapCommits = true;
  auto store = std::make_unique<BlockDir>(posixEnv(), dir.path(), options);
  const auto bytesOf = [](int32_t number, int round) {
    return Bytes(static_cast<size_t>(1 + number % 7), static_cast<uint8_t>(number * 3 + round));
  };
  constexpr int32_t kBlocks = 700;  // two full groups of 256 and part of a third
  for (int round = 0; round < 2; ++round) {
    for (int32_t n = 0; n < kBlocks; ++n) {
      const Bytes bytes = bytesOf(n, round);
      ASSERT_TRUE(store->writeBlock(n, bytes.data(), static_cast<int32_t>(bytes.size())).ok());
      // An earlier block, likely in the group being committed.
      const int32_t earlier = n >= 300 ? n - 300 : n;
      const Bytes expected = bytesOf(earlier, earlier <= n ? round : round - 1);
      Bytes buffer(expected.size(), 0);
      ASSERT_EQ(store->getBlockSize(earlier), static_cast<int32_t>(expected.size()));
      ASSERT_TRUE(store->readBlock(earlier, buffer.data(), static_cast<int32_t>(buffer.size())).ok());
      ASSERT_EQ(buffer, expected) << "block " << earlier << " read after writing " << n;
    }
  }
  ASSERT_TRUE(store->sync().ok());
  for (int32_t n = 0; n < kBlocks; ++n) {
    ASSERT_EQ(readFileBytes(dir.file(std::to_string(n))), bytesOf(n, 1)) << n;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(index(), Bytes(kBlocks, 1));
}

// A group whose commit failed in the background is said, once, by the
// write that hands over the group after next (two are committed at once),
// and nothing is printed: the caller reports it. The blocks after the failed one in its group are not
// renamed into place (later blocks may link them).
TEST_F(BlockDirTest, BackgroundCommitFailureIsReturnedByTheNextHandOver) {
  BlockDir::Options options;
  options.overlapCommits = true;
  auto store = std::make_unique<BlockDir>(env, dir.path(), options);
  env.setFault([](const EnvOperation& op) {
    return op.kind == EnvOperation::kRename && op.path.find("/5.tmp.") != std::string::npos ? EIO : 0;
  });
  ::testing::internal::CaptureStderr();
  std::vector<std::string> failures;
  const Bytes bytes{1, 2};
  for (int32_t n = 0; n < 3 * 256; ++n) {
    const Status written = store->writeBlock(n, bytes.data(), 2);
    if (!written.ok()) failures.push_back(std::to_string(n) + " " + written.message());
  }
  const Status synced = store->sync();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  env.setFault(nullptr);
  EXPECT_EQ(failures, std::vector<std::string>{"767 block write error: " + dir.path() + "/5: Input/output error"});
  EXPECT_TRUE(synced.ok()) << synced.message();
  EXPECT_FALSE(fileExists(dir.file("5")));
  EXPECT_FALSE(fileExists(dir.file("6")));
  EXPECT_TRUE(fileExists(dir.file("300")));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A block write that fails at any of its steps (the temporary file's open,
// its write, its sync, its close, the rename over the block; the last three
// when the group is committed in a durable store, or at once in a scratch
// store) leaves the previous block whole, no temporary file, the number
// marked used, and the described console lines: the byte count line only
// when the data could not be written, then the perror-style report naming
// the block.
TEST_F(BlockDirTest, FailedWriteLeavesTheOldBlock) {
  struct Case {
    bool durable;
    EnvOperation::Kind kind;
    int error;
    const char* out;
    const char* cause;
  };
  const Case cases[] = {
      {true, EnvOperation::kOpen, EISDIR, "writebytes=-1 size=5000\n", "Is a directory"},
      {true, EnvOperation::kWrite, EFBIG, "writebytes=-1 size=5000\n", "File too large"},
      {true, EnvOperation::kSync, EIO, "", "Input/output error"},
      {true, EnvOperation::kClose, EIO, "", "Input/output error"},
      {true, EnvOperation::kRename, ENOSPC, "", "No space left on device"},
      {false, EnvOperation::kWrite, ENOSPC, "writebytes=-1 size=5000\n", "No space left on device"},
      {false, EnvOperation::kClose, EIO, "writebytes=5000 size=5000\n", "Input/output error"},
      {false, EnvOperation::kRename, EXDEV, "", "Invalid cross-device link"},
  };
  std::unique_ptr<BlockDir> store;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cause) + (c.durable ? " durable" : " scratch"));
    store.reset();
    store = std::make_unique<BlockDir>(env, dir.path(), options(c.durable));
    write(*store, 0, Bytes(8, 0x11));
    log.clear();
    env.setFault([&](const EnvOperation& op) {
      const bool temporary = op.path.find("/0.tmp.") != std::string::npos;
      return op.kind == c.kind && temporary ? c.error : 0;
    });
    ::testing::internal::CaptureStderr();
    const Bytes big(5000, 0x22);
    Status result = store->writeBlock(0, big.data(), 5000);
    if (result.ok()) result = store->sync();
    const std::string out = log.text();
    // The store prints nothing: the failure travels to the caller whole.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    env.setFault(nullptr);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(result.message(), "block write error: " + dir.path() + "/0: " + c.cause);
    EXPECT_EQ(result.errorNumber(), c.error);
    EXPECT_EQ(readFileBytes(dir.file("0")), Bytes(8, 0x11));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_FALSE(store->isBlockFree(0));
  }
  // A number never written before is marked used all the same.
  store = open();
  env.setFault([](const EnvOperation& op) { return op.kind == EnvOperation::kOpen && op.path.find(".tmp") != std::string::npos ? EACCES : 0; });
  const Bytes data{1};
  EXPECT_EQ(store->writeBlock(3, data.data(), 1).message(),
            "block write error: " + dir.path() + "/3: Permission denied");
  EXPECT_EQ(log.text(), "writebytes=-1 size=1\n");
  EXPECT_EQ(index(), (Bytes{1, 0, 0, 1}));
}

// A failing index write is reported, and the write answers false although
// the block itself is in place.
TEST_F(BlockDirTest, FailedIndexWriteIsReported) {
  auto store = open();
  write(*store, 0, Bytes{1});
  env.setFault([](const EnvOperation& op) {
    return op.kind == EnvOperation::kWrite && op.path.find("index.dat") != std::string::npos ? ENOSPC : 0;
  });
  const Bytes data{5, 6};
  const Status written = store->writeBlock(0, data.data(), 2);
  EXPECT_EQ(written.message(), "index write error: " + dir.path() + "/index.dat: No space left on device");
  EXPECT_EQ(written.errorNumber(), ENOSPC);
  EXPECT_TRUE(store->sync().ok());
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
}

// The store's files are not reached through links planted in the directory:
// a planted temporary name is removed and created afresh, a linked block is
// not read, and the index is not opened through a link.
TEST_F(BlockDirTest, LinksInTheStoreAreNotFollowed) {
  auto store = open();
  TestDir outside;
  writeFileBytes(outside.file("victim"), Bytes{42});
  const std::string planted = dir.file("0.tmp." + std::to_string(::getpid()) + ".0");
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), planted.c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), dir.file("1").c_str()), 0);
  const Bytes data{7};
  EXPECT_TRUE(store->writeBlock(0, data.data(), 1).ok());
  EXPECT_TRUE(store->sync().ok());
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  Bytes buffer(1, 0);
  EXPECT_EQ(store->readBlock(1, buffer.data(), 1).message(),
            "block read error: " + dir.file("1") + ": Too many levels of symbolic links");
  EXPECT_EQ(store->blockFileLength(1), BlockStore::kNotABlockFile);
  EXPECT_EQ(store->blockFileLength(5), BlockStore::kNoBlockFile);
  EXPECT_EQ(store->blockFileLength(0), 1);
  EXPECT_EQ(readFileBytes(outside.file("victim")), Bytes{42});

  TestDir linked;
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), linked.file("index.dat").c_str()), 0);
  BlockDir other(posixEnv(), linked.path());
  EXPECT_EQ(other.openStatus().message().rfind("Cannot open index file.: " + linked.file("index.dat") + ": ", 0), 0u)
      << other.openStatus().message();
  EXPECT_FALSE(other.isUsable());
  EXPECT_EQ(readFileBytes(outside.file("victim")), Bytes{42});
}

// A durable store syncs each new block file before its rename, and sync()
// makes the index and the directory durable, each only when it changed.
TEST_F(BlockDirTest, DurableWritesSyncBeforeTheRename) {
  auto store = open();
  write(*store, 0, Bytes{1});
  ASSERT_TRUE(store->sync().ok());
  ASSERT_TRUE(store->sync().ok());
  std::vector<std::string> seen;
  for (const EnvOperation& op : env.operations()) {
    const std::string name = op.path.substr(op.path.rfind('/') + 1);
    switch (op.kind) {
      case EnvOperation::kSync:
        seen.push_back("sync " + (name.find(".tmp.") == std::string::npos ? name : name.substr(0, name.find(".tmp.") + 4)));
        break;
      case EnvOperation::kRename: seen.push_back("rename"); break;
      case EnvOperation::kSyncDir: seen.push_back("syncdir"); break;
      default: break;
    }
  }
  // The writer's mark in the lock file is synced through the lock itself,
  // before the first temporary (see the temporaries test below).
  EXPECT_EQ(seen, (std::vector<std::string>{"sync 0.tmp", "sync index.dat", "rename", "syncdir"}));

  // A scratch store syncs nothing.
  TestDir scratchDir;
  FaultInjectionEnv scratchEnv(posixEnv());
  BlockDir scratch(scratchEnv, scratchDir.path(), BlockDir::Options{true, false});
  const Bytes data{3};
  ASSERT_TRUE(scratch.writeBlock(0, data.data(), 1).ok());
  ASSERT_TRUE(scratch.sync().ok());
  for (const EnvOperation& op : scratchEnv.operations()) {
    EXPECT_NE(op.kind, EnvOperation::kSync);
    EXPECT_NE(op.kind, EnvOperation::kSyncDir);
  }
}

// The names in the store directory with each regular file's bytes ("/" for
// a directory, "->" and the target for a link, "|" for a FIFO).
std::map<std::string, std::string> listing(const std::string& path) {
  std::map<std::string, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      names[name] = "->" + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      names[name] = "/";
    } else if (entry.is_fifo()) {
      names[name] = "|";
    } else {
      const Bytes bytes = readFileBytes(entry.path().string());
      names[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return names;
}

// A lock that cannot be taken leaves the store unopened for a writer and a
// reader alike: one report naming the lock file, no index read, no write
// accepted, and the directory as it was. Before, the store went on
// unlocked.
TEST(BlockDirLock, LockThatCannotBeTakenLeavesTheStoreUnopened) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& lock, const std::string& outside);
    const char* cause;
  };
  const Case cases[] = {
      {"directory", [](const std::string& lock, const std::string&) { ::mkdir(lock.c_str(), 0700); },
       "Is a directory"},
      {"link", [](const std::string& lock, const std::string& outside) { ::symlink(outside.c_str(), lock.c_str()); },
       "Too many levels of symbolic links"},
      {"dangling link",
       [](const std::string& lock, const std::string& outside) {
         ::symlink((outside + ".absent").c_str(), lock.c_str());
       },
       "Too many levels of symbolic links"},
      {"fifo", [](const std::string& lock, const std::string&) { ::mkfifo(lock.c_str(), 0600); }, "Invalid argument"},
  };
  for (const Case& c : cases) {
    for (const bool writer : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writer ? " writer" : " reader"));
      TestDir dir;
      TestDir outside;
      writeFileBytes(outside.file("victim"), Bytes{42});
      writeFileBytes(dir.file("index.dat"), Bytes{1});
      writeFileBytes(dir.file("0"), Bytes(16, 0));
      c.plant(dir.file("lock"), outside.file("victim"));
      const auto before = listing(dir.path());
      CollectingLogger log;
      BlockDir::Options options{writer, true};
      options.log = &log;
      BlockDir store(posixEnv(), dir.path(), options);
      const Bytes data{5};
      EXPECT_EQ(store.openStatus().message(), "cannot lock store: " + dir.path() + "/lock: " + c.cause);
      EXPECT_EQ(store.writeBlock(1, data.data(), 1).message(),
                "block write error: " + dir.path() + "/1: the store is not open");
      EXPECT_EQ(log.text(), "");
      EXPECT_FALSE(store.isUsable());
      EXPECT_FALSE(store.isWritable());
      EXPECT_EQ(listing(dir.path()), before);
      EXPECT_EQ(readFileBytes(outside.file("victim")), Bytes{42});
    }
  }
}

// A reader locks on a read-only descriptor, opens the index read-only and
// opens nothing else for writing; every write it is asked for is refused
// with a report and leaves the store as it was. A reader finds no index
// where there is none (it does not make one).
TEST(BlockDirReader, ReaderOpensNothingForWritingAndRefusesWrites) {
  TestDir dir;
  {
    BlockDir writer(posixEnv(), dir.path());
    const Bytes data{1, 2, 3};
    ASSERT_TRUE(writer.writeBlock(0, data.data(), 3).ok());
  }
  const auto before = listing(dir.path());
  FaultInjectionEnv env(posixEnv());
  CollectingLogger log;
  BlockDir::Options readerOptions{false, true};
  readerOptions.log = &log;
  ::testing::internal::CaptureStderr();
  BlockDir reader(env, dir.path(), readerOptions);
  EXPECT_TRUE(reader.isUsable());
  EXPECT_FALSE(reader.isWritable());
  Bytes buffer(3, 0);
  EXPECT_TRUE(reader.readBlock(0, buffer.data(), 3).ok());
  EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
  const Bytes data{9};
  const std::string refused = ": the store is open for reading only";
  EXPECT_EQ(reader.writeBlock(0, data.data(), 1).message(), "block write error: " + dir.path() + "/0" + refused);
  EXPECT_EQ(reader.allocateBlock(), -1);
  EXPECT_EQ(reader.reserveBlock(), -1);
  reader.freeBlock(0);
  EXPECT_TRUE(reader.isBlockUsed(0));
  EXPECT_TRUE(reader.sync().ok());
  EXPECT_EQ(log.text(), "Index filename: " + dir.path() + "/index.dat\n");
  // The calls that cannot return a Status report their refusals.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "block write error: " + dir.path() + refused + "\n" +
                                                          "block write error: " + dir.path() + refused + "\n" +
                                                          "block write error: " + dir.path() + "/0" + refused + "\n");
  EXPECT_EQ(listing(dir.path()), before);
  for (const EnvOperation& op : env.operations()) {
    SCOPED_TRACE(op.path);
    EXPECT_FALSE(isMutation(op.kind));
    EXPECT_FALSE(op.kind == EnvOperation::kList);  // a reader removes no temporaries
    if (op.kind == EnvOperation::kOpen || op.kind == EnvOperation::kLock) {
      EXPECT_EQ(op.mode, OpenMode::kRead);
    }
  }

  TestDir empty;
  BlockDir nothing(posixEnv(), empty.path(), BlockDir::Options{false, true});
  EXPECT_EQ(nothing.openStatus().message(),
            "Cannot open index file.: " + empty.path() + "/index.dat: No such file or directory");
  EXPECT_FALSE(nothing.isUsable());
  EXPECT_FALSE(fileExists(empty.file("index.dat")));
}

// On a read-only file system (every creation fails with EROFS) a reader
// whose store has no lock file reads without a lock, since no writer can
// exist there; a writer cannot take its lock there and opens nothing.
TEST(BlockDirReader, ReadOnlyFileSystemWithoutLockFile) {
  TestDir dir;
  writeFileBytes(dir.file("index.dat"), Bytes{1});
  writeFileBytes(dir.file("0"), Bytes{7, 8});
  FaultInjectionEnv env(posixEnv());
  env.setFault([](const EnvOperation& op) {
    const bool creates = op.kind == EnvOperation::kLock || (op.kind == EnvOperation::kOpen && op.mode != OpenMode::kRead);
    return creates || isMutation(op.kind) ? EROFS : 0;
  });
  BlockDir reader(env, dir.path(), BlockDir::Options{false, true});
  EXPECT_TRUE(reader.isUsable());
  Bytes buffer(2, 0);
  EXPECT_TRUE(reader.readBlock(0, buffer.data(), 2).ok());
  EXPECT_EQ(buffer, (Bytes{7, 8}));

  CollectingLogger log;
  BlockDir::Options writerOptions;
  writerOptions.log = &log;
  BlockDir writer(env, dir.path(), writerOptions);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(writer.openStatus().message(), "cannot lock store: " + dir.path() + "/lock: Read-only file system");
  EXPECT_EQ(writer.openStatus().errorNumber(), EROFS);
  EXPECT_FALSE(writer.isUsable());
  EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{"0", "\x07\x08"}, {"index.dat", "\x01"}}));
}

// A writer marks the lock file with its process number before its first
// temporary and clears the mark when it closes with none left; one that
// opens the store to find another process's mark (a killed run) removes the
// temporaries of other processes, and nothing else: not this process's own
// (another store of the process may have them pending), not names that only
// look alike, not a directory of such a name. Without a mark nobody lists
// the directory. A reader removes nothing.
TEST(BlockDirTemporaries, WriterAfterAKilledRunRemovesItsTemporaries) {
  TestDir dir;
  writeFileBytes(dir.file("index.dat"), Bytes{1, 1});
  writeFileBytes(dir.file("0"), Bytes(16, 0));
  writeFileBytes(dir.file("1"), Bytes(16, 0));
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> stale = {"0.tmp.1.0", "1.tmp.99999999.17", "12.tmp.4242.0"};
  const std::vector<std::string> kept = {"0.tmp." + own + ".3", "x.tmp.1.0", "1.tmp.1", "1.tmp.1.x",
                                         "1.tmp..0", "1.tmp.1.0.old", "1.tmp.-1.0", "notes.txt"};
  for (const std::string& name : stale) writeFileBytes(dir.file(name), Bytes{1});
  for (const std::string& name : kept) writeFileBytes(dir.file(name), Bytes{2});
  ASSERT_EQ(::mkdir(dir.file("2.tmp.77.0").c_str(), 0700), 0);
  const auto openAndClose = [&](bool writer, FaultInjectionEnv& env) {
    ::testing::internal::CaptureStderr();
    { BlockDir store(env, dir.path(), BlockDir::Options{writer, true}); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  };
  const auto listed = [](const FaultInjectionEnv& env) {
    for (const EnvOperation& op : env.operations()) {
      if (op.kind == EnvOperation::kList) return true;
    }
    return false;
  };

  // An empty lock file: the last writer ended cleanly; nothing is listed.
  writeFileBytes(dir.file("lock"), {});
  FaultInjectionEnv clean(posixEnv());
  openAndClose(true, clean);
  EXPECT_FALSE(listed(clean));
  for (const std::string& name : stale) EXPECT_TRUE(fileExists(dir.file(name))) << name;

  // The mark of process 4242, killed while writing.
  writeFileBytes(dir.file("lock"), {'4', '2', '4', '2', '\n'});
  FaultInjectionEnv reading(posixEnv());
  openAndClose(false, reading);
  EXPECT_FALSE(listed(reading));
  for (const std::string& name : stale) EXPECT_TRUE(fileExists(dir.file(name))) << name;

  FaultInjectionEnv writing(posixEnv());
  openAndClose(true, writing);
  EXPECT_TRUE(listed(writing));
  for (const std::string& name : stale) EXPECT_FALSE(fileExists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fileExists(dir.file(name))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("2.tmp.77.0")));
  EXPECT_EQ(readFileBytes(dir.file("index.dat")), (Bytes{1, 1}));
  // With every stale temporary gone, the old mark goes too.
  EXPECT_EQ(readFileBytes(dir.file("lock")), Bytes{});

  // A writer that writes: its own mark while it is open, none after.
  {
    BlockDir store(posixEnv(), dir.path());
    const Bytes data{3};
    ASSERT_TRUE(store.writeBlock(1, data.data(), 1).ok());
    const Bytes mark = readFileBytes(dir.file("lock"));
    EXPECT_EQ(std::string(mark.begin(), mark.end()), own + "\n");
  }
  EXPECT_EQ(readFileBytes(dir.file("lock")), Bytes{});
  EXPECT_EQ(readFileBytes(dir.file("1")), Bytes{3});
}

TEST(BlockDirOpen, MissingDirectoryMakesTheStoreUnusable) {
  TestDir dir;
  CollectingLogger log;
  BlockDir::Options options;
  options.log = &log;
  ::testing::internal::CaptureStderr();
  BlockDir store(posixEnv(), dir.file("absent"), options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // said by whoever opened it
  EXPECT_EQ(log.text(), "Index filename: " + dir.file("absent") + "/index.dat\n");
  EXPECT_EQ(store.openStatus().message(),
            "Cannot open index file.: " + dir.file("absent") + "/index.dat: No such file or directory");
  EXPECT_EQ(store.openStatus().errorNumber(), ENOENT);
  EXPECT_FALSE(store.isUsable());
}

TEST(BlockDirDeathTest, BrokenChecksStopWithStatus3) {
  TestDir dir;
  BlockDir store(posixEnv(), dir.path());
  EXPECT_EXIT(store.isBlockFree(0), ::testing::ExitedWithCode(3),
              "Broken internal check: number < indexArraySize \\(source blockIndex\\)");
  const uint8_t byte = 0;
  EXPECT_EXIT(store.writeBlock(0, &byte, 0).ok(), ::testing::ExitedWithCode(3), "size>0 \\(source blockDir\\)");
  // Only a programming error writes a read-only index: its store refuses
  // a reader's writes first.
  BlockIndex readOnly(posixEnv(), dir.file("index.dat"), IndexAccess::kReadOnly, discardLogger());
  ASSERT_TRUE(readOnly.isOpen());
  EXPECT_EXIT(readOnly.setEntry(0, 1).ok(), ::testing::ExitedWithCode(3), "index opened for writing");
}

}  // namespace
}  // namespace maptree
