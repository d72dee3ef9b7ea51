#include "store/blockIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>

#include "base/check.h"
#include "format/storeFiles.h"

namespace maptree {

BlockIndex::BlockIndex(Env& env, const std::string& name, IndexAccess access, Logger& log)
    : filename(name), readOnly(access != IndexAccess::kReadWrite) {
  if (access == IndexAccess::kClosed) {
    return;
  }
  logf(log, "Index filename: %s\n", filename.c_str());
  file = env.openFile(filename, readOnly ? OpenMode::kRead : OpenMode::kReadWrite, 0600, PathKind::kStoreFile);
  if (!file) {
    status = Status::fromErrno(filename, errno).withContext("Cannot open index file.");
    return;
  }
  const int64_t length = file->size();
  if (length < 0 || length > std::numeric_limits<int32_t>::max()) {
    status = Status::corruption(filename, "index file length out of range").withContext("cannot read index");
    return;
  }
  try {
    indexArray.assign(static_cast<size_t>(length), kIndexEntryFree);
  } catch (const std::bad_alloc&) {
    status = Status::noMemory(filename).withContext("index memory allocation failure");
    file.reset();
    return;
  }
  const int64_t got = file->readAt(0, indexArray.data(), indexArray.size());
  if (got != static_cast<int64_t>(length)) {
    logf(log, "filelength: %li\nresult: %i\n", static_cast<long>(length), static_cast<int>(got));
    // Entries past what could be read stay 0 (free): a free number is at
    // worst handed out again, while a used one would point at a stale block.
    status = (got < 0 ? Status::fromErrno(filename, errno) : Status::ioError(filename, "short read"))
                 .withContext("cannot read index");
  }
}

Status BlockIndex::cannotOpen(const std::string& name, int error, Logger& log) {
  logf(log, "Index filename: %s\n", name.c_str());
  return Status::fromErrno(name, error).withContext("Cannot open index file.");
}

int32_t BlockIndex::findFree(Status* why) {
  // Everything below firstFree is known to be taken, so a store that only
  // grows finds its next number at once instead of scanning every entry.
  for (size_t i = firstFree; i < indexArray.size(); ++i) {
    if (indexArray[i] == kIndexEntryFree && !(i < reserved.size() && reserved[i])) {
      firstFree = i;
      return static_cast<int32_t>(i);
    }
  }
  firstFree = indexArray.size();
  const int32_t number = indexArraySize();
  if (number == std::numeric_limits<int32_t>::max()) {
    return -1;
  }
  Status grown = grow(int64_t{number} + 1);
  if (!grown.ok()) {
    *why = std::move(grown);
    return -1;
  }
  return number;
}

void BlockIndex::reserve(int32_t number) {
  MAPTREE_CHECK(number >= 0, "number >= 0");
  const size_t n = static_cast<size_t>(number);
  if (n >= reserved.size()) {
    reserved.resize(n + 1, false);
  }
  reserved[n] = true;
}

void BlockIndex::release(int32_t number) {
  const size_t n = static_cast<size_t>(number);
  if (number >= 0 && n < reserved.size() && reserved[n]) {
    reserved[n] = false;
    firstFree = std::min(firstFree, n);
  }
}

bool BlockIndex::isFree(int32_t number) const {
  MAPTREE_CHECK(number >= 0 && number < indexArraySize(), "number < indexArraySize");
  return indexArray[static_cast<size_t>(number)] == kIndexEntryFree;
}

bool BlockIndex::isUsed(int32_t number) const {
  return number >= 0 && number < indexArraySize() && indexArray[static_cast<size_t>(number)] != kIndexEntryFree;
}

Status BlockIndex::setEntry(int32_t number, uint8_t value) {
  MAPTREE_CHECK(number >= 0, "number >= 0");
  Status grown;
  if (number >= indexArraySize()) {
    grown = grow(int64_t{number} + 1);
    if (number >= indexArraySize()) {
      return grown;
    }
  }
  const size_t n = static_cast<size_t>(number);
  indexArray[n] = value;
  if (n < reserved.size()) {
    reserved[n] = false;
  }
  if (value == kIndexEntryFree) {
    firstFree = std::min(firstFree, n);
  }
  return grown.also(writeEntry(number));
}

Status BlockIndex::grow(int64_t size) {
  const size_t oldSize = indexArray.size();
  try {
    indexArray.resize(static_cast<size_t>(size), kIndexEntryFree);
  } catch (const std::bad_alloc&) {
    return Status::noMemory(filename).withContext("index memory allocation failure");
  }
  // Each new entry is written by itself, in ascending order, so that a gap up
  // to a higher number is filled with 0x00 bytes on disk as well.
  Status written;
  for (size_t n = oldSize; n < indexArray.size(); ++n) {
    written = written.also(writeEntry(static_cast<int32_t>(n)));
  }
  return written;
}

Status BlockIndex::sync() {
  if (!file) {
    return notOpen();
  }
  // Cleared before the sync: an entry written meanwhile may or may not be
  // in it, and leaves the flag set for the next sync.
  if (!unsynced.exchange(false)) {
    return Status();
  }
  if (!file->sync()) {
    unsynced = true;
    return Status::fromErrno(filename, errno).withContext("index write error");
  }
  return Status();
}

Status BlockIndex::notOpen() const {
  return Status::invalidArgument(filename, "the index is not open").withContext("index write error");
}

Status BlockIndex::writeEntry(int32_t number) {
  if (!file) {
    return notOpen();
  }
  // The store refuses a reader's writes before they get here.
  MAPTREE_CHECK(!readOnly, "index opened for writing");
  const uint8_t byte = indexArray[static_cast<size_t>(number)];
  unsynced = true;
  if (file->writeAt(number, &byte, 1) != 1) {
    return Status::fromErrno(filename, errno).withContext("index write error");
  }
  return Status();
}

}  // namespace maptree
