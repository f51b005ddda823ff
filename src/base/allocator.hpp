// The process's choices for the C allocator, made once at start-up.
#pragma once

#include <cstddef>

namespace zelt::allocator {

// Tunes the C allocator for a program that passes many picture-sized
// buffers between threads. Called first thing in main, before any thread
// starts; calling it again changes nothing.
void tune_for_media();

// Gives the system back the whole pages of a block from the C allocator that
// hold nothing but zeros. Such memory is private and anonymous: a page given
// back reads as zeros again and is made anew only when something writes to
// it, so what the block holds does not change. Libraries clear large blocks
// they allocate, and much of a block may never be written after that. No
// other thread may write to the block meanwhile. Answers the bytes given back.
std::size_t give_back_zero_pages(void* block, std::size_t size);

}  // namespace zelt::allocator
