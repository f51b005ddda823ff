// The GTK 3 implementation of the application shell.
#pragma once

#include "shell/shell.hpp"
#include "zelt/app/config.hpp"

namespace zelt::shell {

// Builds the GtkApplication with the handlers and runs its loop; answers the
// process exit status, or the error that kept the shell from starting.
result<int> run_gtk(Handlers handlers, const app::AppConfig& config);

}  // namespace zelt::shell
