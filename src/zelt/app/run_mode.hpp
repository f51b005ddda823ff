// The run mode, decided once per process: embedded (started by the portal as
// a helper inside its bundle, with the portal's data directory) or standalone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::app {

// Keeps the process arguments (program path first); main calls it first thing.
void set_args(int argc, char** argv);
const std::vector<std::string>& args();

// True when the running executable's path contains ".app/Contents/Helpers/".
bool embedded();
bool embedded_path(std::string_view exe_path);

// The argument after the first one exactly equal to flag; nothing when the
// flag is missing or last.
std::optional<std::string> flag_value(std::string_view flag);
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// Why a "--kimur-data" directory cannot be trusted, or nothing when it can:
// it must exist, be a directory of this user and not writable by group or others.
std::optional<std::string> untrusted_data_dir(const std::filesystem::path& dir);

// The portal's data directory: present exactly in embedded mode.
const std::optional<std::filesystem::path>& kimur_data();

// The background flag: embedded and some argument is exactly "--background".
bool background(bool embedded, const std::vector<std::string>& args);

}  // namespace zelt::app
