/*
 * Prepares a home folder for client runs: an environment that points into it, and a bundle that
 * holds the binary.
 */
#include "support/client_binary.hpp"

namespace zelt::testing {

std::map<std::string, std::string> client_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"PATH", "/usr/bin:/bin"},
          {"LANG", "C.UTF-8"},
          {"ASAN_OPTIONS", "detect_leaks=0"},
          {"XDG_DATA_HOME", (home / "data").string()}};
}

std::filesystem::path bundled_client(const std::filesystem::path& home) {
  const auto dir = home / "Кимур.app/Contents/Helpers";
  std::filesystem::create_directories(dir);
  const auto copy = dir / "kimur-zelt";
  std::error_code ec;
  // A hard link cannot cross file systems, so a copy stands by. If the target already exists both
  // fail and this throws: call it once per home.
  std::filesystem::create_hard_link(ZELT_CLIENT_BINARY, copy, ec);
  if (ec) std::filesystem::copy_file(ZELT_CLIENT_BINARY, copy);
  return copy;
}

}  // namespace zelt::testing
