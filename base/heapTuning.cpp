#include "base/heapTuning.h"

// Any C library header says which library this is (__GLIBC__).
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace maptree {

void keepTileBuffersOnTheHeap() {
#if defined(__GLIBC__)
  // A tile buffer is at most 32 + 65,536 x 4 bytes; band buffers are larger
  // and rare, and may keep their own mappings. The trim threshold lets the
  // heap keep what a pipeline's windows of tiles hold at their peak.
  constexpr int kMmapThreshold = 4 << 20;
  constexpr int kTrimThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace maptree
