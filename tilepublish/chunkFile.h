// Writing of chunk files, the container of every published file: a count line,
// then for each chunk a length line followed by exactly that many bytes. The
// numbers are decimal ASCII without sign, leading zeros or blanks, each ended
// by one line feed; nothing separates the chunks and nothing follows the last.
#ifndef MAPTREE_TILEPUBLISH_CHUNKFILE_H
#define MAPTREE_TILEPUBLISH_CHUNKFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "base/env.h"

namespace maptree {

class ChunkFile final {
 public:
  // Opens path write-only, created when absent (read and write permission
  // for everyone, less the umask) and truncated when present.
  // When it cannot be opened, reports "cannot create output file" naming
  // path; every later write is then without effect. env is borrowed and must
  // outlive the object.
  explicit ChunkFile(const std::string& path, Env& env = posixEnv());
  // Closes the file when close() was not called; a failing close is reported
  // as in close().
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Writes the count line, "<count>\n".
  void writeChunkCount(int32_t count);
  // Writes the length line "<size>\n", then the size bytes at bytes (which may
  // be null when size is 0).
  void writeChunk(const uint8_t* bytes, size_t size);
  void writeChunk(const std::vector<uint8_t>& bytes) { writeChunk(bytes.data(), bytes.size()); }
  // writeChunk with the text's bytes; no terminating NUL is written.
  void writeTextChunk(const std::string& text);

  // Closes the file. The first write error and a failing close are reported
  // once, as "output write error" naming the file. Returns true when the file
  // was opened and every byte reached it.
  bool close();

  bool isOpen() const { return file != nullptr; }
  const std::string& getPath() const { return path; }

 private:
  void writeBytes(const void* bytes, size_t size);

  std::string path;
  std::unique_ptr<EnvFile> file;
  int64_t written = 0;
  bool failed = false;
};

}  // namespace maptree

#endif
