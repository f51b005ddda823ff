#include "base/allocator.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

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

}  // namespace
