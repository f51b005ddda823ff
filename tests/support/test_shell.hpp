// The program's real shell in a test: settings on the embedded pages under
// an identifier of the test's own, and runs that neither activate another
// test's shell nor keep web-view data.
#pragma once

#include "base/result.hpp"
#include "shell/gtk_shell.hpp"

#include <functional>
#include <string>

namespace zelt::testing {

// The shell's settings for a test program: its identifier on the session
// bus, the product name, the test executable's name and the program's
// embedded pages, to which a test adds its own.
shell::ShellSettings test_shell_settings(std::string identifier, std::string product_name = "Fendo");

// Runs the shell until it ends; answers the status it would exit with.
result<int> run_test_shell(shell::Handlers handlers, const shell::ShellSettings& settings,
                           shell::ShellOptions options = {});

// Runs the shell with the scenario as its start-up hook; the shell is asked
// to exit once the scenario returns, also when it returns early on a fatal
// failure.
result<int> run_shell_scenario(shell::Handlers handlers, const shell::ShellSettings& settings,
                               const std::function<void(shell::App&)>& scenario);

}  // namespace zelt::testing
