#include "zelt/data/data_dir.hpp"

#include "base/build_info.hpp"
#include "error_log/error_log.hpp"
#include "zelt/app/run_mode.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelt {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

bool absolute(const std::optional<std::string>& dir) { return dir && !dir->empty() && dir->front() == '/'; }

// A folder that only this user can enter, made once per process under the
// temporary folder with a name nobody could have taken in advance.
std::filesystem::path private_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(build::kBundleId) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_log::report("zelt", "нет папки данных", pattern);
      // Nothing can be stored then; every write below it fails and is reported.
      return std::filesystem::path("/nonexistent") / build::kBundleId;
    }
    return std::filesystem::path(pattern);
  }();
  return folder;
}

}  // namespace

std::filesystem::path data_dir_from(const DataDirSources& sources) {
  if (sources.portal) return *sources.portal;
  // The freedesktop application-data folder stands in for Application Support.
  if (absolute(sources.xdg_data_home)) return std::filesystem::path(*sources.xdg_data_home) / build::kBundleId;
  if (absolute(sources.home)) return std::filesystem::path(*sources.home) / ".local/share" / build::kBundleId;
  if (sources.account_home && sources.account_home->is_absolute() && *sources.account_home != "/") {
    return *sources.account_home / ".local/share" / build::kBundleId;
  }
  return private_folder();
}

std::filesystem::path data_dir() {
  return data_dir_from({app::kimur_data(), env("XDG_DATA_HOME"), env("HOME"), account_home()});
}

}  // namespace zelt
