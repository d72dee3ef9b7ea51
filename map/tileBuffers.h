// Tile buffers (header + pixels) of one size that are used again once their
// last holder lets go, so that a buffer whose every pixel is about to be
// written costs neither zeroing nor fresh pages. The insertion makes a
// tile buffer for every new tile; with a few thousand of them a second,
// zeroing them and faulting their pages in was a good part of its
// caller's thread.
#ifndef MAPTREE_MAP_TILEBUFFERS_H
#define MAPTREE_MAP_TILEBUFFERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace maptree {

// Made with std::make_shared: the buffers it hands out hold it.
class TileBuffers final : public std::enable_shared_from_this<TileBuffers> {
 public:
  // Keeps at most keep buffers of bytes bytes between uses.
  TileBuffers(size_t bytes, size_t keep) : size(bytes), limit(keep) {}
  TileBuffers(const TileBuffers&) = delete;
  TileBuffers& operator=(const TileBuffers&) = delete;

  // A buffer of the size whose bytes are unspecified (those of an earlier
  // use, or zeros): the caller must write every byte anyone reads. It
  // comes back here when its last holder lets go, from any thread; the
  // holders keep the shelf alive. REQUIRES: the shelf is held by a
  // shared_ptr.
  std::shared_ptr<std::vector<uint8_t>> take();

 private:
  void giveBack(std::unique_ptr<std::vector<uint8_t>> buffer);

  const size_t size;
  const size_t limit;
  std::mutex mutex;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
};

}  // namespace maptree

#endif
