#include "zelt/data/data_dir.hpp"

#include "base/build_info.hpp"
#include "zelt/app/run_mode.hpp"

#include <cstdlib>

namespace zelt {

std::filesystem::path data_dir() {
  if (const auto& portal = app::kimur_data()) return *portal;
  // The freedesktop application-data folder stands in for Application Support.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / build::kBundleId;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local/share" / build::kBundleId;
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace zelt
