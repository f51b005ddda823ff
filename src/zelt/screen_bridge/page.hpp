// The page of the browser screen-sharing bridge, served unchanged for "/".
#pragma once

#include <string>

namespace zelt::screen_bridge {

// The page as a fresh byte string.
std::string page();

}  // namespace zelt::screen_bridge
