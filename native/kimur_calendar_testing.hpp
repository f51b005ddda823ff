// Hooks for tests of the calendar reader: its Exchange endpoints are built
// into the program, so a test points it at its own double instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kimur::calendar::testing {

// Reads from these endpoints, in this order, instead of the built-in ones;
// none returns to the built-in ones.
void use_endpoints(std::optional<std::vector<std::string>> endpoints);

}  // namespace kimur::calendar::testing
