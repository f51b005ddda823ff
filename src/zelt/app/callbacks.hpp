// Page callbacks: the native side answers a page by calling a named function
// of the page, if the page defines it, with JSON arguments, in the window
// with a given label: "window.kimurZeltCall && window.kimurZeltCall({...})".
#pragma once

#include "shell/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zelt::app {

// The value as a script literal: compact JSON whose invalid UTF-8 is replaced,
// with U+2028 and U+2029 escaped (older script parsers end a line there).
std::string script_json(const nlohmann::json& value);

// The callback script; empty when the name is not a plain identifier.
std::string callback_script(std::string_view name, const std::vector<nlohmann::json>& args);

// Builds the script and evaluates it in the window with the label, without
// waiting; nothing happens when that window is not open. Any thread.
void page_callback(shell::App& app, std::string_view label, std::string_view name,
                   const std::vector<nlohmann::json>& args);

}  // namespace zelt::app
