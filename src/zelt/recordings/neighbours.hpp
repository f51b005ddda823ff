// FIXME: what the minutes work uses of the recordings store, the recordings
// list and the recordings window, declared here until their headers are
// merged into this branch; then this file goes and their headers come in.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::shell {
class App;
}

namespace zelt::recordings {

std::filesystem::path recordings_root();
nlohmann::json read_meta(const std::filesystem::path& folder);
void write_meta(const std::filesystem::path& folder, const nlohmann::json& value);
void compress(const std::filesystem::path& folder);
void update_meta(const std::filesystem::path& folder, const std::function<void(nlohmann::json&)>& change);
std::optional<std::filesystem::path> folder_of(shell::App& app, std::string_view id);
bool folder_in_use(const std::filesystem::path& folder);

bool is_live(const nlohmann::json& meta);
nlohmann::json people(const nlohmann::json& meta);
inline constexpr const char* kDefaultTitle = "Встреча Zelt";

void call_page(shell::App& app, std::string_view function, const nlohmann::json& value);
void push_list(shell::App& app);

}  // namespace zelt::recordings
