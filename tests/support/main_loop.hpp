// Drives the GLib main loop from a test body, for tests of real windows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zelt::testing {

// Runs the main loop until the condition holds; false when it still does not
// after the limit (a broken shell must fail the test, not hang it).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs the main loop for a while (to let something that must not happen have its chance).
void pump_for(std::chrono::milliseconds span);

// Runs the work on a thread of its own while the main loop turns (for shell
// operations that wait for the loop's answer and so must not run on it).
template <class Fn>
auto off_main(Fn fn) {
  std::optional<decltype(fn())> out;
  std::thread worker([&] { out = fn(); });
  pump_until([&] { return out.has_value(); }, std::chrono::seconds(10));
  worker.join();
  return *out;
}

// The GTK window (a GtkWindow*) with the title, or null; the last one when
// several have it.
void* toplevel_titled(const std::string& title);

}  // namespace zelt::testing
