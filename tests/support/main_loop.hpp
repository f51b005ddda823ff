// Drives the GLib main loop from a test body, for tests of real windows.
#pragma once

#include <chrono>
#include <functional>

namespace zelt::testing {

// Runs the main loop until the condition holds; false when it still does not
// after the limit (a broken shell must fail the test, not hang it).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace zelt::testing
