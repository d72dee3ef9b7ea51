// How a program that moves tile buffers between threads wants the C
// library's allocator to behave. Called once, first thing in main, by the
// programs whose pipelines hand buffers from thread to thread; the library
// itself never changes it.
#ifndef MAPTREE_BASE_HEAPTUNING_H
#define MAPTREE_BASE_HEAPTUNING_H

namespace maptree {

// Keeps freed tile-sized buffers (up to a few MiB) in the heap for reuse
// instead of handing their pages back to the kernel at once. Without it,
// glibc serves each buffer above 128 KiB with a fresh mapping and trims the
// heap on frees: every tile then pays for new zeroed pages and page faults,
// and frees from worker threads hold the allocator's lock while the kernel
// unmaps (a third of tilepublish's wall time on 15 threads). Does nothing
// with another C library.
void keepTileBuffersOnTheHeap();

}  // namespace maptree

#endif
