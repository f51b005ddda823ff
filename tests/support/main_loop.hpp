// Drives the GLib main loop from a test body, for tests of real windows.
#pragma once

#include <chrono>
#include <functional>

namespace zelt::testing {

// Runs the main loop until the condition holds; false when it still does not
// after the limit (a broken shell must fail the test, not hang it).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs the main loop for a while (to let something that must not happen have its chance).
void pump_for(std::chrono::milliseconds span);

}  // namespace zelt::testing
