// File-system helpers shared by the modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::files {

// Creates the folder and its missing parents, new ones readable by their owner
// only (0700). True when the folder exists afterwards.
bool create_private_dirs(const std::filesystem::path& dir);

// Writes every byte to the descriptor, going on after interruptions. 0 when
// all were written, else the system's error number.
int write_all(int fd, std::span<const uint8_t> bytes);

// Appends what the descriptor gives until its end. 0 at the end, else the
// system's error number (what was read stays appended).
int read_to_end(int fd, std::vector<uint8_t>& out);

// A value of /etc/os-release ("NAME", "VERSION_ID"), unquoted; empty when absent.
std::string os_release_value(std::string_view key, const std::filesystem::path& file = "/etc/os-release");

}  // namespace zelt::files
