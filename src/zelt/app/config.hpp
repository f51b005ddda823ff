// The application configuration: identity, icons, the embedded pages and the
// pages' permission set, built once at start-up.
#pragma once

#include "assets/assets.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace zelt::app {

struct AppConfig {
  std::string identifier;       // the bundle identifier
  std::string product_name;     // the application's name as the shell shows it
  std::string executable_name;  // "kimur-zelt"
  std::string version;          // "0.5.3"
  std::string description;
  std::string package_name;     // "kimur"
  std::vector<std::string> icons;
  // Every page and file that the windows load, served by the shell's own scheme.
  assets::Table assets;
};

result<AppConfig> build_config();

// Builds the configuration on a thread with an 8 MiB stack and waits for it;
// ends the process with status 101 when that thread cannot be made or the build fails.
AppConfig build_config_on_big_stack();

inline constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

}  // namespace zelt::app
