#include "base/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

bool zero_page(const unsigned char* page, std::size_t size) {
  constexpr std::size_t kLine = 64;
  for (std::size_t line = 0; line + kLine <= size; line += kLine) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < kLine; i += sizeof any) {
      std::uint64_t word;
      std::memcpy(&word, page + line + i, sizeof word);
      any |= word;
    }
    if (any != 0) return false;
  }
  return true;
}

}  // namespace

void tune_for_media() {
  // Setting the threshold also stops the allocator from moving it.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

std::size_t give_back_zero_pages(void* block, std::size_t size) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (!block || page_size <= 0) return 0;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
  if (end <= begin) return 0;
  const std::size_t pages = (end - begin) / page;
  // Pages never touched are not resident and cost nothing: leave them be.
  std::vector<unsigned char> resident(pages);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return 0;
  std::size_t given = 0;
  std::size_t run = 0;  // zero pages in a row, ending before the page at i
  const auto give = [&](std::size_t upto) {
    if (run == 0) return;
    const std::uintptr_t first = begin + (upto - run) * page;
    if (madvise(reinterpret_cast<void*>(first), run * page, MADV_DONTNEED) == 0) given += run * page;
    run = 0;
  };
  for (std::size_t i = 0; i < pages; ++i) {
    const auto* at = reinterpret_cast<const unsigned char*>(begin + i * page);
    if ((resident[i] & 1) != 0 && zero_page(at, page)) {
      ++run;
    } else {
      give(i);
    }
  }
  give(pages);
  return given;
}

}  // namespace zelt::allocator
