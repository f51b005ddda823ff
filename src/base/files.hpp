// File-system helpers shared by the modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelt::files {

// Creates the folder and its missing parents, new ones readable by their owner
// only (0700). True when the folder exists afterwards.
bool create_private_dirs(const std::filesystem::path& dir);

// A value of /etc/os-release ("NAME", "VERSION_ID"), unquoted; empty when absent.
std::string os_release_value(std::string_view key, const std::filesystem::path& file = "/etc/os-release");

}  // namespace zelt::files
