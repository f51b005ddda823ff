// The client's data directory: the portal's in embedded mode, else the
// client's own application-data folder. It never is a shared temporary
// folder: without any home to put it in, the client makes a private folder
// of its own for the life of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelt {

std::filesystem::path data_dir();

// Where the data directory comes from, as data_dir() reads it from the run
// mode, the environment and the account database.
struct DataDirSources {
  std::optional<std::filesystem::path> portal;        // "--kimur-data" in embedded mode
  std::optional<std::string> xdg_data_home;           // $XDG_DATA_HOME
  std::optional<std::string> home;                    // $HOME
  std::optional<std::filesystem::path> account_home;  // the home folder of the account
};

std::filesystem::path data_dir_from(const DataDirSources& sources);

}  // namespace zelt
