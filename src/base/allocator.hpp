// The process's choices for the C allocator, made once at start-up.
#pragma once

namespace zelt::allocator {

// Tunes the C allocator for a program that passes many picture-sized
// buffers between threads. Called first thing in main, before any thread
// starts; calling it again changes nothing.
void tune_for_media();

}  // namespace zelt::allocator
