#include "tree/nTreeFileStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/byteOrder.h"
#include "base/testDir.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes block0(const TestDir& dir) { return readFileBytes(dir.file("0")); }

std::string writeEmpty(const std::string& path) {
  writeFileBytes(path, Bytes{});
  return path;
}

Bytes childHeader(int32_t c0, int32_t c1, int32_t c2, int32_t c3) {
  Bytes header(16);
  putInt32LE(&header[0], c0);
  putInt32LE(&header[4], c1);
  putInt32LE(&header[8], c2);
  putInt32LE(&header[12], c3);
  return header;
}

class TreeTest : public ::testing::Test {
 protected:
  std::unique_ptr<NTreeFileStorageFiles> open() {
    // Every write renamed into place at once: the tests read the files.
    auto storage = std::make_unique<NTreeFileStorageFiles>(posixEnv(), dir.path(), 4, BlockDir::Options{true, false});
    return storage;
  }
  Bytes block(int n) const { return readFileBytes(dir.file(std::to_string(n))); }
  Bytes index() const { return readFileBytes(dir.file("index.dat")); }
  ino_t inode(int n) const {
    struct stat status {};
    ::stat(dir.file(std::to_string(n)).c_str(), &status);
    return status.st_ino;
  }

  TestDir dir;
};

TEST_F(TreeTest, FirstRootIsAnEmptyNodeInBlockZero) {
  auto storage = open();
  EXPECT_EQ(storage->getHeaderSize(), 16);
  EXPECT_FALSE(fileExists(dir.file("0")));  // nothing is written before getRoot
  auto root = storage->getRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(block(0), Bytes(16, 0));
  EXPECT_EQ(index(), Bytes{1});
  EXPECT_EQ(static_cast<FileTreeNode&>(*root).getNumber(), 0);
  EXPECT_EQ(root->getDataSize(), 0);
  EXPECT_EQ(root->getData(), nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(root->hasChild(i));
    EXPECT_EQ(root->getChild(i), nullptr);
  }
}

TEST_F(TreeTest, CreatingAChildWritesChildParentChild) {
  auto storage = open();
  auto root = storage->getRoot();
  const Bytes payload{0xaa, 0xbb, 0xcc};
  root->setData(payload.data(), 3);

  auto child = root->getOrCreateChild(2);
  ASSERT_TRUE(child);
  EXPECT_EQ(static_cast<FileTreeNode&>(*child).getNumber(), 1);
  EXPECT_EQ(root->getChildNumber(2), 1);
  Bytes expected = childHeader(0, 0, 1, 0);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(block(0), expected);
  EXPECT_EQ(block(1), Bytes(16, 0));
  EXPECT_EQ(index(), (Bytes{1, 1}));

  // A used slot gives another copy of the same block and writes nothing:
  // every write replaces the file, so unchanged inodes mean no write.
  const ino_t rootInode = inode(0);
  const ino_t childInode = inode(1);
  auto again = root->getOrCreateChild(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<FileTreeNode&>(*again).getNumber(), 1);
  EXPECT_EQ(inode(0), rootInode);
  EXPECT_EQ(inode(1), childInode);

  // Nodes are numbered in the order of their creation.
  EXPECT_EQ(static_cast<FileTreeNode&>(*root->getOrCreateChild(0)).getNumber(), 2);
  EXPECT_EQ(static_cast<FileTreeNode&>(*child->getOrCreateChild(3)).getNumber(), 3);
}

TEST_F(TreeTest, LinkingANewChildWritesNothingUntilChildThenParentAreStored) {
  auto storage = open();
  auto root = storage->getRoot();
  const Bytes rootBlock = block(0);
  const Bytes payload{0xaa, 0xbb, 0xcc, 0xdd};
  auto child = root->linkNewChild(2, payload.data(), 4);
  ASSERT_TRUE(child);
  EXPECT_EQ(static_cast<FileTreeNode&>(*child).getNumber(), 1);
  EXPECT_EQ(root->getChildNumber(2), 1);
  ASSERT_EQ(child->getDataSize(), 4);
  EXPECT_EQ(Bytes(child->getData(), child->getData() + 4), payload);
  // Only memory changed: no block 1, block 0 as it was, and the index
  // grown by a free entry at most.
  EXPECT_FALSE(fileExists(dir.file("1")));
  EXPECT_EQ(block(0), rootBlock);
  EXPECT_EQ(index(), (Bytes{1, 0}));
  // The number is held: the next child, made either way, gets another.
  auto second = root->linkNewChild(0, nullptr, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(static_cast<FileTreeNode&>(*second).getNumber(), 2);
  EXPECT_EQ(static_cast<FileTreeNode&>(*root->getOrCreateChild(3)).getNumber(), 3);

  // Taken back before it was written: the number is free again, and the
  // parent's next write no longer links it.
  root->unlinkChild(0);
  EXPECT_FALSE(root->hasChild(0));
  child->setData(payload.data(), 4);
  root->setData(nullptr, 0);
  Bytes expected(16, 0);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(block(1), expected);
  EXPECT_EQ(block(0), childHeader(0, 0, 1, 3));
  EXPECT_EQ(index(), (Bytes{1, 1, 0, 1}));
  EXPECT_EQ(static_cast<FileTreeNode&>(*root->getOrCreateChild(0)).getNumber(), 2);
}

TEST_F(TreeTest, SetDataReplacesThePayloadAndLastStoreWins) {
  auto storage = open();
  auto root = storage->getRoot();
  const Bytes first{1, 2, 3, 4};
  root->setData(first.data(), 4);
  auto copyA = storage->getNode(0);
  auto copyB = storage->getNode(0);
  const Bytes second{5};
  copyA->setData(second.data(), 1);
  EXPECT_EQ(root->getDataSize(), 4);  // copies are independent
  const Bytes third{6, 7};
  copyB->setData(third.data(), 2);
  auto reloaded = storage->getNode(0);
  ASSERT_EQ(reloaded->getDataSize(), 2);
  EXPECT_EQ(Bytes(reloaded->getData(), reloaded->getData() + 2), third);

  reloaded->setData(nullptr, 0);
  EXPECT_EQ(block(0), Bytes(16, 0));
  EXPECT_EQ(storage->getNode(0)->getData(), nullptr);
}

TEST_F(TreeTest, MissingOrFreeBlocksGiveNoNode) {
  auto storage = open();
  auto root = storage->getRoot();
  auto child = root->getOrCreateChild(0);
  auto other = root->getOrCreateChild(1);
  ASSERT_TRUE(child && other);
  ASSERT_EQ(::unlink(dir.file("1").c_str()), 0);
  EXPECT_EQ(root->getChild(0), nullptr);
  EXPECT_EQ(root->getOrCreateChild(0), nullptr);  // a used slot is never re-created
  // A block marked free in the index is no node either.
  Bytes idx = index();
  idx[2] = 0;
  writeFileBytes(dir.file("index.dat"), idx);
  auto reopened = open();
  EXPECT_EQ(reopened->getNode(2), nullptr);
}

TEST_F(TreeTest, ReopenedStoreWalksToTheSameTree) {
  {
    auto storage = open();
    auto root = storage->getRoot();
    for (int i = 0; i < 4; ++i) {
      auto child = root->getOrCreateChild(i);
      const Bytes payload(static_cast<size_t>(i + 1), static_cast<uint8_t>(10 + i));
      child->setData(payload.data(), i + 1);
    }
  }
  auto storage = open();
  auto root = storage->getRoot();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(root->getChildNumber(i), i + 1);
    auto child = storage->getNode(root->getChildNumber(i));
    ASSERT_TRUE(child);
    EXPECT_EQ(Bytes(child->getData(), child->getData() + child->getDataSize()),
              Bytes(static_cast<size_t>(i + 1), static_cast<uint8_t>(10 + i)));
  }
}

// A run stopped right after the first root block reached disk but before its
// index entry did: the empty root is started again and the store works.
TEST_F(TreeTest, UnfinishedFirstRootIsStartedAgain) {
  for (const Bytes& idx : {Bytes{}, Bytes{0}}) {
    writeFileBytes(dir.file("0"), Bytes(16, 0));
    writeFileBytes(dir.file("index.dat"), idx);
    auto storage = open();
    auto root = storage->getRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(index(), Bytes{1});
    EXPECT_EQ(static_cast<FileTreeNode&>(*root->getOrCreateChild(1)).getNumber(), 1);
    ::unlink(dir.file("1").c_str());
  }
}

// A root with children that the index marks free is damage, not an
// unfinished start: it is not silently replaced.
TEST_F(TreeTest, FreeRootWithContentGivesNoRoot) {
  writeFileBytes(dir.file("0"), childHeader(1, 0, 0, 0));
  writeFileBytes(dir.file("index.dat"), Bytes{0, 1});
  auto storage = open();
  EXPECT_EQ(storage->getRoot(), nullptr);
  EXPECT_EQ(block(0), childHeader(1, 0, 0, 0));
}

// Damaged blocks are no nodes and say why: the caller reports them and goes
// on, and no later run stops on them.
TEST(TreeDamage, DamagedBlocksGiveNoNodeAndNameTheirProblem) {
  struct Case {
    const char* name;
    Bytes root;
    Bytes index;
    int32_t number;  // the block asked for, linked from the root when not 0
    Bytes block;     // its content (unused for the root)
    const char* problem;
  };
  const Case cases[] = {
      {"root shorter than a node", Bytes(5, 0), Bytes{1}, 0, {}, "5 bytes, shorter than a node"},
      {"empty root file", Bytes{}, Bytes{1}, 0, {}, "0 bytes, shorter than a node"},
      {"child past the end of the index", childHeader(7, 0, 0, 0), Bytes{1}, 7, Bytes(16, 0),
       "missing or free block"},
      {"child of three bytes", childHeader(1, 0, 0, 0), Bytes{1, 1}, 1, Bytes(3, 9), "3 bytes, shorter than a node"},
      {"index deleted", childHeader(1, 0, 0, 0), Bytes{}, 0, {}, "missing or free block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    writeFileBytes(dir.file("0"), c.root);
    if (!c.index.empty()) writeFileBytes(dir.file("index.dat"), c.index);
    if (c.number != 0) writeFileBytes(dir.file(std::to_string(c.number)), c.block);
    NTreeFileStorageFiles storage(dir.path(), 4);
    std::unique_ptr<TreeNode> root = storage.getRoot();
    if (c.number == 0) {
      EXPECT_EQ(root, nullptr);
      EXPECT_EQ(block0(dir), c.root);  // never replaced by an empty root
    } else {
      ASSERT_NE(root, nullptr);
      Status why;
      EXPECT_EQ(root->getChild(0, &why), nullptr);
      EXPECT_EQ(why.message(), "block " + std::to_string(c.number) + ": " + c.problem);
    }
    EXPECT_EQ(storage.blockProblem(c.number), c.problem);
  }
  // A block longer than any node (here a sparse file of 2 GiB) is damage,
  // never read into memory.
  {
    TestDir sparse;
    writeFileBytes(sparse.file("0"), childHeader(1, 0, 0, 0));
    writeFileBytes(sparse.file("index.dat"), Bytes{1, 1});
    ASSERT_EQ(::truncate(writeEmpty(sparse.file("1")).c_str(), int64_t{2} << 30), 0);
    NTreeFileStorageFiles storage(sparse.path(), 4);
    EXPECT_EQ(storage.getRoot()->getChild(0), nullptr);
    EXPECT_EQ(storage.blockProblem(1), "2147483648 bytes, longer than any node");
  }
  // A block that is a link is damage too, and the link is left alone.
  TestDir dir;
  writeFileBytes(dir.file("0"), childHeader(1, 0, 0, 0));
  writeFileBytes(dir.file("index.dat"), Bytes{1, 1});
  writeFileBytes(dir.file("target"), Bytes(16, 0));
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("1").c_str()), 0);
  NTreeFileStorageFiles storage(dir.path(), 4);
  EXPECT_EQ(storage.getRoot()->getChild(0), nullptr);
  EXPECT_EQ(storage.blockProblem(1), "not a regular file");
}

}  // namespace
}  // namespace maptree
