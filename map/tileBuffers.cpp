/*
 * Lends out buffers of one size and takes them back through the deleter of the shared_ptr that
 * take returns.
 */
#include "map/tileBuffers.h"

#include <utility>

namespace maptree {

std::shared_ptr<std::vector<uint8_t>> TileBuffers::take() {
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!free.empty()) {
      buffer = std::move(free.back());
      free.pop_back();
    }
  }
  if (!buffer) {
    // Allocated after the lock is released, so zeroing a new buffer holds up no other thread.
    buffer = std::make_unique<std::vector<uint8_t>>(size, 0);
  }
  std::shared_ptr<TileBuffers> shelf = shared_from_this();
  // The captured shelf keeps the mutex and the list alive until the deleter has run.
  return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [shelf](std::vector<uint8_t>* released) {
    shelf->giveBack(std::unique_ptr<std::vector<uint8_t>>(released));
  });
}

void TileBuffers::giveBack(std::unique_ptr<std::vector<uint8_t>> buffer) {
  // A buffer of another size (resized by a holder) is not the shelf's.
  if (buffer->size() != size) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // When the shelf is full, the buffer is freed as the parameter goes out of scope.
  if (free.size() < limit) {
    free.push_back(std::move(buffer));
  }
}

}  // namespace maptree
