#include "tilepublish/chunkFile.h"

#include "base/report.h"

namespace maptree {

ChunkFile::ChunkFile(const std::string& filePath, Env& env)
    // Published files are for web servers: readable by others as far as
    // the umask allows, as cp would make them.
    : path(filePath), file(env.openFile(filePath, OpenMode::kReplace, 0666, PathKind::kUserFile)) {
  if (!file) {
    reportSystemError("cannot create output file", path);
    failed = true;
  }
}

ChunkFile::~ChunkFile() { close(); }

void ChunkFile::writeChunkCount(int32_t count) {
  const std::string line = std::to_string(count) + "\n";
  writeBytes(line.data(), line.size());
}

void ChunkFile::writeChunk(const uint8_t* bytes, size_t size) {
  // std::to_string gives the digits of "%i" (and of "%zu" for sizes past
  // 2^31 - 1, which no tile reaches): no sign, no padding.
  const std::string line = std::to_string(size) + "\n";
  writeBytes(line.data(), line.size());
  if (size > 0) {
    writeBytes(bytes, size);
  }
}

void ChunkFile::writeTextChunk(const std::string& text) {
  writeChunk(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void ChunkFile::writeBytes(const void* bytes, size_t size) {
  // After the first failure the file is incomplete anyway; further writes
  // would only repeat the report.
  if (failed) {
    return;
  }
  if (file->writeAt(written, bytes, size) != static_cast<int64_t>(size)) {
    reportSystemError("output write error", path);
    failed = true;
    return;
  }
  written += static_cast<int64_t>(size);
}

bool ChunkFile::close() {
  // A file that never opened has failed already; a second close finds the
  // handle closed and repeats the first answer.
  if (!file) {
    return !failed;
  }
  if (!file->close() && !failed) {
    reportSystemError("output write error", path);
    failed = true;
  }
  file.reset();
  return !failed;
}

}  // namespace maptree
