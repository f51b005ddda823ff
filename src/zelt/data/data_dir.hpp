// The client's data directory: the portal's in embedded mode, else the
// client's own application-data folder, else the temporary directory.
#pragma once

#include <filesystem>

namespace zelt {

std::filesystem::path data_dir();

}  // namespace zelt
