/*
 * Turns tiles that come in any order into an archive sorted by tile id. Each put appends the image
 * to a scratch file and keeps its id, offset and length in memory. finish then sorts those
 * entries, settles the directories and with them each section's position, and writes the archive
 * front to back, fetching the images from the scratch file one at a time. Without a scratch file
 * both calls return false. Removing an archive left incomplete by a failed finish is up to the
 * caller.
 */
#include "tilepublish/formats/pmtilesWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/report.h"

namespace maptree {
namespace {

// Must equal the size of what pmtilesHeader returns, since the section offsets are computed from
// it before the header is built.
constexpr size_t kHeaderSize = 127;

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that makes no progress counts as a failure, or the loop might never end.
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// pread takes its own offset and leaves the descriptor's position alone, so reading does not
// disturb where the next put appends. Reaching the end of the file before size bytes is a failure.
bool readAll(int fd, uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

PmtilesWriter::PmtilesWriter(const std::string& archive, size_t first)
    : path(archive), scratchPath(archive + ".tiles"), firstRead(first) {
  // O_EXCL refuses a file that is already there. The descriptor then stays negative, so the
  // destructor unlinks only a file this writer created.
  scratch = ::open(scratchPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (scratch < 0) {
    reportSystemError("Cannot create file", scratchPath);
  }
}

PmtilesWriter::~PmtilesWriter() {
  if (scratch >= 0) {
    ::close(scratch);
    ::unlink(scratchPath.c_str());
  }
}

// The image kind is ignored: the header names one type for the whole archive. Level, column and
// row must meet the preconditions of pmtilesTileId, which are not checked here.
bool PmtilesWriter::put(int32_t level, int64_t column, int64_t row, TileImage, const std::vector<uint8_t>& bytes) {
  if (scratch < 0) {
    return false;
  }
  if (!writeAll(scratch, bytes.data(), bytes.size())) {
    reportSystemError("Cannot write file", scratchPath);
    return false;
  }
  PmtilesEntry e;
  e.tileId = pmtilesTileId(level, column, row);
  e.offset = scratchSize;
  e.length = bytes.size();
  entries.push_back(e);
  scratchSize += bytes.size();
  return true;
}

bool PmtilesWriter::finish(const ExportSummary& s) {
  if (scratch < 0) {
    return false;
  }
  // Tile data in tile-id order: an entry's offset in the archive's data
  // section follows the one before it.
  std::vector<PmtilesEntry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(),
            [](const PmtilesEntry& a, const PmtilesEntry& b) { return a.tileId < b.tileId; });
  // Two lists in the same order: sorted keeps the scratch offsets for reading, placed gets the
  // archive offsets for the directories. Lengths 10, 300 and 3 are placed at 0, 10 and 310.
  std::vector<PmtilesEntry> placed = sorted;
  uint64_t dataLength = 0;
  for (PmtilesEntry& e : placed) {
    e.offset = dataLength;
    dataLength += e.length;
  }
  // The header and the root directory must lie in the first firstRead
  // bytes, which a client reads with its first request. The root alone
  // when it fits; otherwise leaves of leafSize entries, as
  // many as it takes for the root of their first ids to fit.
  std::vector<uint8_t> root = pmtilesDirectory(placed);
  std::vector<uint8_t> leaves;
  // Doubling leafSize about halves the root's entries: 100000 tiles in leaves of 4096 need 25.
  // firstRead must have room for the header and a root of one entry, or the loop finds no end.
  for (size_t leafSize = firstRead < 16384 ? 64 : 4096; kHeaderSize + root.size() > firstRead; leafSize *= 2) {
    leaves.clear();
    std::vector<PmtilesEntry> rootEntries;
    for (size_t i = 0; i < placed.size(); i += leafSize) {
      const size_t end = std::min(i + leafSize, placed.size());
      const std::vector<PmtilesEntry> part(placed.begin() + static_cast<std::ptrdiff_t>(i),
                                           placed.begin() + static_cast<std::ptrdiff_t>(end));
      const std::vector<uint8_t> leaf = pmtilesDirectory(part);
      // The leaf's offset is the size of leaves before it is appended, so this line must come
      // before the insert. Run length 0 marks the entry as naming a leaf.
      rootEntries.push_back({part.front().tileId, leaves.size(), leaf.size(), 0});
      leaves.insert(leaves.end(), leaf.begin(), leaf.end());
    }
    root = pmtilesDirectory(rootEntries);
  }
  const std::string metadata =
      "{\"name\":\"tiles\",\"format\":\"jpg\",\"type\":\"baselayer\","
      "\"description\":\"partly empty tiles are PNG with alpha\"}";
  PmtilesHeader h;
  h.rootOffset = kHeaderSize;
  h.rootLength = root.size();
  // The offsets chain the sections in the order in which they are written below; changing one
  // order means changing the other.
  h.metadataOffset = h.rootOffset + h.rootLength;
  h.metadataLength = metadata.size();
  h.leavesOffset = h.metadataOffset + h.metadataLength;
  h.leavesLength = leaves.size();
  h.dataOffset = h.leavesOffset + h.leavesLength;
  h.dataLength = dataLength;
  // The three counts agree because each put makes one entry for one tile and equal images are not
  // merged.
  h.addressedTiles = h.tileEntries = h.tileContents = placed.size();
  h.clustered = true;
  h.tileType = 3;  // jpeg; the partly empty tiles are PNG, which image decoders tell by their bytes
  // A negative maxLevel stands for no levels; cast directly, -1 would become zoom 255.
  const bool any = s.maxLevel >= 0;
  h.minZoom = static_cast<uint8_t>(any ? s.minLevel : 0);
  h.maxZoom = static_cast<uint8_t>(any ? s.maxLevel : 0);
  h.centerZoom = h.minZoom;
  h.west = s.west;
  h.south = s.south;
  h.east = s.east;
  h.north = s.north;
  h.centerLon = (s.west + s.east) / 2;
  h.centerLat = (s.south + s.north) / 2;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    reportSystemError("Cannot create file", path);
    return false;
  }
  const std::vector<uint8_t> header = pmtilesHeader(h);
  bool ok = writeAll(fd, header.data(), header.size()) && writeAll(fd, root.data(), root.size()) &&
            writeAll(fd, reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size()) &&
            writeAll(fd, leaves.data(), leaves.size());
  std::vector<uint8_t> buffer;
  for (size_t i = 0; ok && i < sorted.size(); ++i) {
    buffer.resize(sorted[i].length);
    if (!readAll(scratch, buffer.data(), buffer.size(), sorted[i].offset)) {
      reportSystemError("Cannot read file", scratchPath);
      ::close(fd);
      return false;
    }
    ok = writeAll(fd, buffer.data(), buffer.size());
  }
  if (!ok) {
    reportSystemError("Cannot write file", path);
  }
  // close can still report a write error, so its result counts; testing ok keeps a failure from
  // being reported twice.
  if (::close(fd) != 0 && ok) {
    reportSystemError("Cannot write file", path);
    ok = false;
  }
  return ok;
}

}  // namespace maptree
