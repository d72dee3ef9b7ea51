// The block store kept as files of one directory: block n is the file
// "<dir>/<n>", and the used/free map is "<dir>/index.dat". A BlockDir owns
// its BlockIndex; the directory must exist before the store is opened. Every
// file operation goes through the Env, which is borrowed and must outlive the
// store. The store's files are never opened through a symbolic link.
#ifndef MAPTREE_STORE_BLOCKDIR_H
#define MAPTREE_STORE_BLOCKDIR_H

#include <cstdint>
#include <string>

#include "base/env.h"
#include "store/blockIndex.h"
#include "store/blockStore.h"

namespace maptree {

class BlockDir final : public BlockStore {
 public:
  // Opens (or starts) the store in the directory path; see BlockIndex.
  BlockDir(Env& env, const std::string& path);

  // Opens the block file, reads up to size bytes, closes it.
  bool readBlock(int32_t number, uint8_t* buffer, int32_t size) override;
  // Writes the bytes to "<dir>/<n>.tmp" (mode 0600) and renames that over the
  // block file, so a process killed at any moment leaves either the old or
  // the new block. On a failed or short write prints
  // "writebytes=%li size=%li\n", reports "block write error" and leaves the
  // old file. The entry is set to 1 in every case.
  bool writeBlock(int32_t number, const uint8_t* data, int32_t size) override;
  int32_t allocateBlock() override;
  void freeBlock(int32_t number) override;
  bool isBlockFree(int32_t number) override;
  bool blockExists(int32_t number) override;
  int32_t getBlockSize(int32_t number) override;
  bool isBlockUsed(int32_t number) override;
  bool isUsable() const override { return index.isOpen(); }

  // "<dir>/<n>", the file of block number.
  std::string blockPath(int32_t number) const;

 private:
  Env& env;
  std::string dirPath;
  BlockIndex index;
};

}  // namespace maptree

#endif
