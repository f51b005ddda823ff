/*
 * Builds shell settings for tests and runs the GTK shell with them. A scenario run installs its
 * callback as the ready hook and then goes through the plain test run, which forces the instance
 * and data options whatever the caller passed.
 */
#include "support/test_shell.hpp"

#include "assets/assets.hpp"

#include <utility>

namespace zelt::testing {

shell::ShellSettings test_shell_settings(std::string identifier, std::string product_name) {
  shell::ShellSettings settings;
  settings.identifier = std::move(identifier);
  settings.product_name = std::move(product_name);
  settings.executable_name = "kimur-zelt-test";
  settings.assets = assets::Table::embedded();
  return settings;
}

result<int> run_test_shell(shell::Handlers handlers, const shell::ShellSettings& settings,
                           shell::ShellOptions options) {
  options.unique = false;  // side-by-side test runs must not activate each other
  options.ephemeral_data = true;
  return shell::run_gtk(std::move(handlers), settings, std::move(options));
}

result<int> run_shell_scenario(shell::Handlers handlers, const shell::ShellSettings& settings,
                               const std::function<void(shell::App&)>& scenario) {
  // Replaces any on_ready the caller had set. Capturing the scenario by reference is enough, since
  // this call lasts as long as the shell runs.
  handlers.on_ready = [&](shell::App& app) -> result<void> {
    scenario(app);
    app.request_exit(0);
    return ok();
  };
  return run_test_shell(std::move(handlers), settings);
}

}  // namespace zelt::testing
