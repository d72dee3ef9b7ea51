// Test support for the map layer: a store in a temporary directory, tile
// buffers with recognisable pixels, the node payloads on disk, and a tree
// node wrapper that logs the writes made through it. Used by tests only.
#ifndef MAPTREE_MAP_MAPTESTSUPPORT_H
#define MAPTREE_MAP_MAPTESTSUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byteOrder.h"
#include "base/report.h"
#include "base/testDir.h"
#include "format/tileNodeHeader.h"
#include "map/mapTile.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace testing {

using Bytes = std::vector<uint8_t>;

// Byte b of pixel (x, y) in the fixtures' pattern: different for neighbouring
// pixels, rows and channels, and for different seeds.
inline uint8_t patternByte(int64_t x, int64_t y, int b, int seed) {
  return static_cast<uint8_t>(x * 7 + y * 13 + b * 101 + seed * 37 + (x * y) % 5);
}

inline Bytes patternPixels(int32_t w, int32_t h, int32_t bpp, int seed) {
  Bytes pixels(static_cast<size_t>(w) * h * bpp);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int b = 0; b < bpp; ++b) {
        pixels[(static_cast<size_t>(y) * w + x) * bpp + b] = patternByte(x, y, b, seed);
      }
    }
  }
  return pixels;
}

inline Bytes headerBytes(double scaleX, double scaleY, int32_t w, int32_t h, int32_t compression,
                         uint32_t reserved = 0) {
  Bytes bytes(32);
  putDoubleLE(&bytes[0], scaleX);
  putDoubleLE(&bytes[8], scaleY);
  putInt32LE(&bytes[16], w);
  putInt32LE(&bytes[20], h);
  putInt32LE(&bytes[24], compression);
  putInt32LE(&bytes[28], static_cast<int32_t>(reserved));
  return bytes;
}

// A tile buffer: the header followed by the pixels.
inline Bytes tileBuffer(const Bytes& header, const Bytes& pixels) {
  Bytes buffer(header.size() + pixels.size());
  std::copy(header.begin(), header.end(), buffer.begin());
  std::copy(pixels.begin(), pixels.end(), buffer.begin() + static_cast<long>(header.size()));
  return buffer;
}

// Pixel (x, y) of a w-wide pixel area, bpp bytes.
inline Bytes pixelAt(const Bytes& pixels, int32_t w, int32_t x, int32_t y, int32_t bpp) {
  const auto at = (static_cast<size_t>(y) * w + x) * bpp;
  return Bytes(pixels.begin() + static_cast<long>(at), pixels.begin() + static_cast<long>(at + bpp));
}

// A store directory and the tree storage over it; the store's own console
// line ("Index filename: ...") is dropped. The storage renames every write
// into place at once, so that the tests can read the files right after.
class StoreFixture : public ::testing::Test {
 protected:
  std::unique_ptr<NTreeFileStorageFiles> openStorage() {
    return std::make_unique<NTreeFileStorageFiles>(posixEnv(), dir->path(), 4, BlockDir::Options{true, false});
  }
  // The whole block file of node n, and its payload (behind the 16 bytes of
  // child numbers).
  Bytes block(int32_t n) const { return readFileBytes(dir->file(std::to_string(n))); }
  Bytes payload(int32_t n) const {
    const Bytes bytes = block(n);
    return bytes.size() < 16 ? Bytes() : Bytes(bytes.begin() + 16, bytes.end());
  }
  Bytes payloadHeader(int32_t n) const {
    const Bytes bytes = payload(n);
    return Bytes(bytes.begin(), bytes.begin() + std::min<long>(32, static_cast<long>(bytes.size())));
  }
  Bytes payloadPixels(int32_t n) const {
    const Bytes bytes = payload(n);
    return bytes.size() < 32 ? Bytes() : Bytes(bytes.begin() + 32, bytes.end());
  }
  int32_t childNumber(int32_t n, int slot) const { return getInt32LE(block(n).data() + 4 * slot); }

  // Starts again in a new, empty directory.
  void freshStore() { dir = std::make_unique<TestDir>(); }

  std::unique_ptr<TestDir> dir = std::make_unique<TestDir>();
};

// A TreeNode that forwards to a real node and appends to a shared log one
// line per write made through it or the children it hands out:
// "create <n>" for a child made by getOrCreateChild (three block writes in
// the tree), "set <n> <size>" for setData; "link <n>" for a child made in
// memory by linkNewChild (no write).
class LoggingNode final : public TreeNode {
 public:
  LoggingNode(std::unique_ptr<TreeNode> inner, int32_t number, std::shared_ptr<std::vector<std::string>> log)
      : inner(std::move(inner)), number(number), log(std::move(log)) {}

  using TreeNode::getChild;
  std::unique_ptr<TreeNode> getChild(int i, Status* why) override { return wrap(inner->getChild(i, why), i); }
  int32_t getChildNumber(int i) const override { return inner->getChildNumber(i); }
  void copyData(uint8_t* dst) const override { inner->copyData(dst); }
  const uint8_t* getData() const override { return inner->getData(); }
  bool setData(const uint8_t* src, int32_t size) override {
    log->push_back("set " + std::to_string(number) + " " + std::to_string(size));
    return inner->setData(src, size);
  }
  std::unique_ptr<TreeNode> getOrCreateChild(int i) override {
    const bool existed = inner->hasChild(i);
    std::unique_ptr<TreeNode> child = inner->getOrCreateChild(i);
    if (child && !existed) {
      log->push_back("create " + std::to_string(inner->getChildNumber(i)));
    }
    return wrap(std::move(child), i);
  }
  std::unique_ptr<TreeNode> linkNewChild(int i, const uint8_t* src, int32_t size) override {
    std::unique_ptr<TreeNode> child = inner->linkNewChild(i, src, size);
    if (child) {
      log->push_back("link " + std::to_string(inner->getChildNumber(i)));
    }
    return wrap(std::move(child), i);
  }
  void unlinkChild(int i) override { inner->unlinkChild(i); }
  bool hasChild(int i) const override { return inner->hasChild(i); }
  int32_t getDataSize() const override { return inner->getDataSize(); }
  bool isWritable() const override { return inner->isWritable(); }

 private:
  std::unique_ptr<TreeNode> wrap(std::unique_ptr<TreeNode> child, int i) {
    if (!child) {
      return nullptr;
    }
    return std::make_unique<LoggingNode>(std::move(child), inner->getChildNumber(i), log);
  }

  std::unique_ptr<TreeNode> inner;
  int32_t number;
  std::shared_ptr<std::vector<std::string>> log;
};

}  // namespace testing
}  // namespace maptree

#endif
