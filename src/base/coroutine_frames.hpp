// g++ 12 warns (-Wmismatched-new-delete) at the end of some Asio coroutines
// that the frame's operator delete is "called on pointer returned from a
// mismatched allocation function". It is a false alarm of that compiler:
// Asio allocates an awaitable's frame in awaitable_frame_base::operator new
// (its recycling allocator, falling back to std::aligned_alloc) and frees it
// in the matching operator delete (the same allocator, falling back to
// std::free); once both are inlined g++ pairs the class's operator delete
// with aligned_alloc, which is no mismatch. The sanitizer build, which checks
// every allocation against its release, finds none. Only the coroutines for
// which g++ reports it are wrapped in these two marks.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define ZELT_ASIO_FRAME_DELETE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define ZELT_ASIO_FRAME_DELETE_END _Pragma("GCC diagnostic pop")
#else
#define ZELT_ASIO_FRAME_DELETE_BEGIN
#define ZELT_ASIO_FRAME_DELETE_END
#endif
