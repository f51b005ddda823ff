// The application run: builds the shell with the core's handlers and runs its
// event loop until the process exits.
#pragma once

#include "zelt/app/config.hpp"

namespace zelt::app {

[[noreturn]] void run(AppConfig config);

}  // namespace zelt::app
