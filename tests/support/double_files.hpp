// The files through which tests steer the HTTPS doubles: the script they
// read on every request and the record of requests they append to.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zelt::testing {

// Writes the file aside and moves it into place, so that a double never
// reads half of it.
void replace_file(const std::filesystem::path& file, const std::string& text);

// One JSON value per line, oldest first; empty lines are skipped.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

}  // namespace zelt::testing
