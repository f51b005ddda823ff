#include "base/allocator.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// A decoded picture freed and allocated again still gets a mapping of its
// own, which goes back to the system when it is freed; by default the first
// free moves the threshold above the picture and later pictures stay in the
// heaps.
TEST(Allocator, PicturesKeepTheirOwnMappingsAfterOneIsFreed) {
  constexpr size_t kPicture = 1280 * 720 * 3 / 2;
  zelt::allocator::tune_for_media();
  zelt::allocator::tune_for_media();  // a second call changes nothing
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
  // Through a volatile pointer, so that the compiler keeps the pair.
  void* volatile first = std::malloc(kPicture);
  std::free(first);
  const size_t before = mallinfo2().hblkhd;
  void* picture = std::malloc(kPicture);
  ASSERT_NE(picture, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, before + kPicture);
  std::free(picture);
  EXPECT_EQ(mallinfo2().hblkhd, before);
}

// Pages of zeros go back to the system and still read as zeros; written
// pages, pages outside the block and pages never touched stay as they are.
TEST(Allocator, BlankPagesOfABlockGoBackAndReadTheSame) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 8;
  void* mapping = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(mapping);
  auto resident = [&] {
    std::vector<unsigned char> out(kPages);
    mincore(base, kPages * page, out.data());
    for (auto& r : out) r &= 1;
    return out;
  };
  struct Case {
    const char* what;
    size_t offset, size;  // of the block in the mapping
    size_t given;         // pages
    std::vector<unsigned char> resident_after;
  };
  // Pages 0, 2, 3 and 7 written with zeros, 1 and 5 with data, 4 and 6 never touched.
  const std::vector<Case> cases{
      {"whole mapping", 0, kPages * page, 4, {0, 1, 0, 0, 0, 1, 0, 0}},
      {"block within pages 0 to 7: only the whole pages 1 to 6", 100, kPages * page - 200, 2, {1, 1, 0, 0, 0, 1, 0, 1}},
      {"block smaller than a page", 10, page - 20, 0, {1, 1, 1, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    madvise(base, kPages * page, MADV_DONTNEED);
    for (const size_t zero : {0, 2, 3, 7}) std::memset(base + zero * page, 0, page);
    base[1 * page + 17] = 0x5A;
    base[5 * page + page - 1] = 0xA5;
    EXPECT_EQ(zelt::allocator::give_back_zero_pages(base + c.offset, c.size), c.given * page);
    EXPECT_EQ(resident(), c.resident_after);
    EXPECT_EQ(base[1 * page + 17], 0x5A);
    EXPECT_EQ(base[5 * page + page - 1], 0xA5);
    for (const size_t zero : {0, 2, 3, 7}) {
      EXPECT_EQ(std::count(base + zero * page, base + (zero + 1) * page, 0), std::ptrdiff_t(page));
    }
  }
  // A page given back takes what is written to it again.
  base[2 * page + 3] = 7;
  EXPECT_EQ(base[2 * page + 3], 7);
  EXPECT_EQ(zelt::allocator::give_back_zero_pages(nullptr, page), 0u);
  munmap(mapping, kPages * page);
}

}  // namespace
