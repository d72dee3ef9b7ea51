// A store of numbered blocks of arbitrary length with a used/free map of the
// numbers. The tree layer keeps one node in each block; nothing else uses it.
#ifndef MAPTREE_STORE_BLOCKSTORE_H
#define MAPTREE_STORE_BLOCKSTORE_H

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/status.h"

namespace maptree {

class BlockStore {
 public:
  BlockStore() = default;
  virtual ~BlockStore() = default;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // Reads up to size bytes of the block into buffer; bytes past the block's
  // length keep their contents. Fails ("block read error: <file>: <cause>")
  // and leaves buffer unchanged when the block cannot be opened. Prints
  // nothing: the caller reports the result.
  virtual Status readBlock(int32_t number, uint8_t* buffer, int32_t size) = 0;

  // Replaces the block's contents with the size bytes at data and marks the
  // number used. A block is replaced whole or not at all: after a failed
  // write the previous contents remain. Ok when both the block and its used
  // mark reached disk; otherwise "block write error: ..." and/or "index
  // write error: ...", one line each. Prints nothing. REQUIRES: size > 0.
  virtual Status writeBlock(int32_t number, const uint8_t* data, int32_t size) = 0;

  // Writes ahead, from any thread, what a later writeBlock(number) of the
  // same bytes will write, so that the writer's own thread is spared making
  // and filling the file: that writeBlock takes the staged write over
  // instead of writing again, and is otherwise what it always is (its
  // order, its effects, its result). A writeBlock of other bytes, and every
  // read, ignore the staged write: it takes effect only through such a
  // writeBlock. A staged write that failed is dropped (the writeBlock then
  // writes, and fails, as ever), and so are those no writeBlock took over,
  // by sync() and at close. The block's bytes are head followed by body (a
  // node's links and its payload), so that the caller's payload is shared,
  // not copied. A store may ignore the call, as this default does. The
  // result, when valid, becomes ready once the staged write is made (or
  // dropped): a writeBlock of the block before that waits for it.
  virtual std::shared_future<void> stageBlock(int32_t number, std::vector<uint8_t> head,
                                              std::shared_ptr<const std::vector<uint8_t>> body) {
    static_cast<void>(number);
    static_cast<void>(head);
    static_cast<void>(body);
    return std::shared_future<void>();
  }

  // The lowest free number. Nothing is reserved: the number stays free until
  // it is written, so the caller writes it before allocating again.
  virtual int32_t allocateBlock() = 0;

  // The lowest free number, held in memory for a block the caller writes
  // later: allocateBlock and reserveBlock pass over it until it is written
  // (writeBlock), freed or released. The hold is in memory only (the index
  // may grow by a free entry, as for allocateBlock), so a run that ends
  // before the write leaves the number free. -1 when no number can be had.
  virtual int32_t reserveBlock() = 0;
  // Gives back a reserved number that was not written; others are left alone.
  virtual void releaseBlock(int32_t number) = 0;

  // Marks the number free; its block file stays until the number is reused.
  virtual void freeBlock(int32_t number) = 0;

  // True when the used/free map marks the number free.
  // REQUIRES: the map covers number (a broken check otherwise).
  virtual bool isBlockFree(int32_t number) = 0;

  // True when the block's file can be opened.
  virtual bool blockExists(int32_t number) = 0;

  // The block's length in bytes, or 0 when it has no file.
  virtual int32_t getBlockSize(int32_t number) = 0;

  // True when the used/free map covers number and marks it used. Unlike
  // isBlockFree it never fails a check, so it can be asked of any number.
  virtual bool isBlockUsed(int32_t number) = 0;

  // The length of the block's file, kNoBlockFile when it has none, or
  // kNotABlockFile when its name holds something other than a regular file
  // (a link, a directory, a device): damage, never to be read or written
  // through.
  static constexpr int64_t kNoBlockFile = -1;
  static constexpr int64_t kNotABlockFile = -2;
  virtual int64_t blockFileLength(int32_t number) = 0;

  // Makes every write so far durable: blocks and the used/free map survive
  // a power cut from here on. A caller that is about to write a block which
  // refers to blocks it has just written calls this first, so that the
  // reference never reaches the disk before what it refers to. Fails when
  // the system could not confirm it. A store that was opened without
  // durability does nothing and is ok. Prints nothing.
  virtual Status sync() = 0;

  // False when the store could not be opened; every operation is then
  // without effect on disk.
  virtual bool isUsable() const = 0;
  // Ok, or what went wrong while the store was opened (which may leave it
  // usable: an index that could not be read whole). Nothing printed it.
  virtual const Status& openStatus() const = 0;

  // False for a store opened for reading only (or not opened): it refuses
  // every write (writeBlock with its result, allocateBlock, reserveBlock and
  // freeBlock with a report), and callers that would write in passing (a missing root, a
  // tile's first header) leave the store as it is instead.
  virtual bool isWritable() const = 0;
};

}  // namespace maptree

#endif
