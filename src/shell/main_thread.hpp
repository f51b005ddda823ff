// Getting work onto the main thread, which runs the GTK main loop and owns
// every window and web view. Shell-internal.
#pragma once

#include <chrono>
#include <functional>

namespace zelt::shell {

// Whether the calling thread is running the main loop now.
bool on_main_thread();

// Runs the function on the main thread: at once when called there, else posted.
void run_on_main(std::function<void()> fn);

// Always posts, also from the main thread (after the delay, if any).
void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace zelt::shell
