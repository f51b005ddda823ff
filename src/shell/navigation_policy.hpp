// Where a window that runs the embedded pages may go: it stays within the
// embedded pages (and the empty page); outside links are handed to the
// system; everything else is refused.
#pragma once

#include <string_view>

namespace zelt::shell {

enum class Verdict { Allow, OpenOutside, Refuse };

// A navigation of the window, frames included.
Verdict bridge_navigation(std::string_view url);

// A request for a new window: never inside the application.
Verdict bridge_new_window(std::string_view url);

}  // namespace zelt::shell
