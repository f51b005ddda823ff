/*
 * Replaces a file in one step and reads files of JSON lines.
 */
#include "support/double_files.hpp"

#include "support/temp_dir.hpp"

#include <fstream>

namespace zelt::testing {

void replace_file(const std::filesystem::path& file, const std::string& text) {
  const auto aside = file.string() + ".tmp";
  write_file(aside, text);
  // The temporary file lies beside the target, so the rename stays within one file system and
  // readers see the old text or the new.
  std::filesystem::rename(aside, file);
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  // A missing file gives an empty list.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zelt::testing
