// Whole-file writes of the client's private files: the bytes go to a
// temporary file beside the target, readable by its owner only, and replace
// the target by a rename, so that a reader never sees half a file and a
// crash never leaves one.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace zelt::data {

// Creates the missing parent folders (0700) and replaces the file with the
// bytes (0600). The error is the system's text.
result<void> write_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace zelt::data
