// The router of the page command "kimur_cmd": a page sends a small URL of the
// scheme "kimur-cmd"; the calling window's label and the URL's host together
// choose the window's command handler.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::app {

// A parsed "kimur-cmd" URL as the window handlers see it: the path names the
// action ("/join"), the query pairs (form-decoded, in order) carry its arguments.
struct CommandUrl {
  std::string text;  // the URL as the page sent it
  std::string host;  // as written (hosts are compared byte for byte)
  std::string path;  // decoded
  std::vector<std::pair<std::string, std::string>> query;

  // The value of the first query pair with the key.
  std::optional<std::string> param(std::string_view key) const;
};

using CommandHandler = std::function<void(shell::App&, const CommandUrl&)>;

// The window handlers, supplied by the subsystems that own the windows.
struct Routes {
  CommandHandler call;        // window "zelt-call", host "zelt-call"
  CommandHandler recordings;  // window "zelt-recordings", host "zelt-recordings"
  CommandHandler meetings;    // window "zelt-meetings", host "zelt"
  CommandHandler alert;       // window "meeting-alert", host "meeting-alert"
};

// One row of the routing table.
struct Route {
  std::string_view label;
  std::string_view host;
  CommandHandler Routes::*handler;
};

inline constexpr Route kRouteTable[] = {
    {"zelt-call", "zelt-call", &Routes::call},
    {"zelt-recordings", "zelt-recordings", &Routes::recordings},
    {"zelt-meetings", "zelt", &Routes::meetings},
    {"meeting-alert", "meeting-alert", &Routes::alert},
};

// Parses a "kimur-cmd" URL; nothing for a text that is no absolute URL or
// whose scheme (in any letter case) is another.
std::optional<CommandUrl> parse_command_url(std::string_view text);

// Parses the text and hands it to the handler of the (label, host) pair; any
// other pair is refused with an error-log record. Texts that are no URL or
// of another scheme are ignored silently.
void kimur_cmd(shell::App& app, const Routes& routes, std::string_view label, std::string_view url_text);

}  // namespace zelt::app
