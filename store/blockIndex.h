// The used/free map of a block store: one byte per block number, held in
// memory and mirrored byte for byte in the store's index file (its name and
// entries are format/storeFiles.h's), which the index keeps open for its
// whole life. Every change is written through at once. The Env is borrowed
// and must outlive the index.
#ifndef MAPTREE_STORE_BLOCKINDEX_H
#define MAPTREE_STORE_BLOCKINDEX_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/logger.h"
#include "base/status.h"

namespace maptree {

// How an index opens its file.
enum class IndexAccess {
  kReadWrite,  // read-write, created when missing: for the store's writer
  kReadOnly,   // read-only, never created, never written: for a reader
  kClosed,     // not at all, and nothing printed: an unusable index
};

class BlockIndex {
 public:
  // Hands log "Index filename: %s\n", opens filename as access says (never
  // truncating, never through a link; a created file gets mode 0600) and
  // loads it. When it cannot be opened, openStatus() says "Cannot open
  // index file.: <file>: <cause>" and the index is unusable. With kClosed
  // nothing is logged or opened. A short read of the file hands log
  // "filelength: %li\nresult: %i\n" too, and openStatus() says "cannot
  // read index" (the index stays usable: entries not read are free). log
  // is used during the constructor only. Nothing is printed.
  // An index opened read-only is never written: a call that would write
  // (setEntry, a findFree that grows it) is a broken check.
  BlockIndex(Env& env, const std::string& filename, IndexAccess access, Logger& log);
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  bool isOpen() const { return file != nullptr; }
  // Ok, or what went wrong while the index was opened and loaded.
  const Status& openStatus() const { return status; }

  // What the constructor logs, and its openStatus, for an index that
  // cannot be opened with error as the cause: for a store whose directory
  // is not there, which is not opened at all.
  static Status cannotOpen(const std::string& filename, int error, Logger& log);

  // Number of entries, the length of the file.
  int32_t indexArraySize() const { return static_cast<int32_t>(indexArray.size()); }

  // The lowest number whose entry is 0 and that is not reserved; when there
  // is none the index grows by one entry (written as 0x00) and that new
  // number is returned. Returns -1 when the index cannot grow; *why then
  // says why, when growing failed (it stays as it was when no number is
  // left).
  int32_t findFree(Status* why);

  // Holds number (an entry of 0, as findFree gives it) for a block that is
  // not written yet: findFree passes over it until setEntry or release.
  // Only the memory of this index knows of it; the file is not written.
  void reserve(int32_t number);
  void release(int32_t number);

  // True when entry number is 0. REQUIRES: 0 <= number < indexArraySize().
  bool isFree(int32_t number) const;

  // True when the index covers number and its entry is nonzero.
  bool isUsed(int32_t number) const;

  // Sets entry number to value (0 or 1), growing the index first when number
  // lies past its end, and writes the byte through. Fails ("index write
  // error: <file>: <cause>") when the byte did not reach index.dat; the
  // in-memory entry holds value all the same.
  Status setEntry(int32_t number, uint8_t value);

  // Makes the entries written so far durable; does nothing when none was
  // written since the last sync. Fails as setEntry does.
  Status sync();

 private:
  // Enlarges the index to size entries, each new one written as 0x00.
  Status grow(int64_t size);
  Status writeEntry(int32_t number);
  Status notOpen() const;

  std::string filename;
  Status status;  // of the opening
  bool readOnly;
  std::unique_ptr<EnvFile> file;
  std::vector<uint8_t> indexArray;
  std::vector<bool> reserved;  // by number; shorter than indexArray when none lie past it
  // No entry below this number is 0 and unreserved: findFree starts here.
  size_t firstFree = 0;
  // Set by every entry written, cleared by sync, which a store may run on
  // a thread of its own (BlockDir's overlapped commits).
  std::atomic<bool> unsynced{false};
};

}  // namespace maptree

#endif
