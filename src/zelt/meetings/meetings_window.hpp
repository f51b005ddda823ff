// The meetings window "zelt-meetings": the client's home window with the
// user's recent meetings, own rooms and the calendar's meetings of the next
// hours. This is its native side: opening or raising the one window, the
// handler of its page's commands, the list load, the calendar feed, the
// clipboard offer and the joins by room, by link and by clipboard link.
#pragma once

#include "shell/shell.hpp"
#include "zelt/api/room_link.hpp"
#include "zelt/app/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::meetings {

// Opens the window, or brings the open one to the front. Main thread. A
// window that cannot be built is recorded in the error log; nothing else.
void open(shell::App& app);

// What the window's commands start outside this module; the program's own
// unless a test puts recording ones in place.
struct WindowActions {
  std::function<void(shell::App&, api::RoomLink, std::string title)> join;
  std::function<bool(shell::App&)> show_call;
  std::function<void(shell::App&)> open_recordings;
};
WindowActions window_actions();

// The page-command handler of the window (host "zelt"). Returns at once:
// waiting work runs on the runtime or on a plain thread of its own.
void command(shell::App& app, const app::CommandUrl& url);
void command(shell::App& app, const app::CommandUrl& url, const WindowActions& actions);

// Joins by a parsed link, completed from the room registry: a room listed
// there lends its stored password (when the link has none and is of the
// service's own origin) and its title.
void join_room(shell::App& app, api::RoomLink link);
void join_room(shell::App& app, api::RoomLink link, const WindowActions& actions);

// A meeting link the client would join: one that parses and leads to the
// service's own origin; otherwise why not.
result<api::RoomLink> joinable_link(std::string_view text);

// The meeting link in the clipboard: the trimmed text when it is shorter
// than 2,048 bytes and is a link the client would join.
std::optional<std::string> clipboard_offer(const std::optional<std::string>& text);
boost::asio::awaitable<std::optional<std::string>> clipboard_link(shell::App& app);

// The list object for the page ({"history", "rooms", "user"}), replacing the
// room registry; or the error text of the sign-in or of a failed request.
boost::asio::awaitable<result<nlohmann::json>> fetch(shell::App& app);
// The list load: fetch, then the page callback with the list or the error.
boost::asio::awaitable<void> load(shell::App& app);

// The calendar feed: the calendar of the next hours into the registry and
// to the page. calendar_feed is its second half, given the answer.
boost::asio::awaitable<void> load_calendar(shell::App& app);
void calendar_feed(shell::App& app, const nlohmann::json& answer);

// "/ready" and "/refresh": the clipboard offer, then the list load and the
// calendar feed side by side.
boost::asio::awaitable<void> ready(shell::App& app);

inline constexpr const char* kWindowLabel = "zelt-meetings";
inline constexpr size_t kClipboardLimit = 2048;

}  // namespace zelt::meetings
