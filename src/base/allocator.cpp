#include "base/allocator.hpp"

#include <malloc.h>

namespace zelt::allocator {

namespace {

// Blocks of this size and above get a mapping of their own, which goes back
// to the system as soon as the block is freed. This is the allocator's own
// starting value; what matters is that it stays put. Left to itself, the
// allocator raises it to the size of the first large block freed, and from
// then on decoded pictures (1.4 MB each at 720p) come from the heaps of the
// threads that allocate them and stay there when freed.
constexpr int kMmapThreshold = 128 * 1024;

// Heaps the threads share. By default each thread that allocates while the
// others hold their heaps gets one of its own, up to eight per core; every
// received stream decodes on a thread of its own, so a large room fills many
// heaps, each keeping what was freed in it. Two keep that memory in one
// place to be reused.
constexpr int kArenas = 2;

}  // namespace

void tune_for_media() {
  // Setting the threshold also stops the allocator from moving it.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace zelt::allocator
