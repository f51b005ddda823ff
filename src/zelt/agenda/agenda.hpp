// The agenda: an item in the desktop's status area (embedded in the portal
// only) whose menu lists today's meetings from the calendar, marks the ones
// running now and joins them, whose text counts down to the next meeting,
// and which opens the meeting-start alert once per meeting that has begun
// without the user.
#pragma once

#include "shell/shell.hpp"
#include "zelt/api/room_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelt::agenda {

inline constexpr const char* kTrayId = "zelt-agenda";
inline constexpr const char* kTooltip = "Встречи на сегодня";

// One calendar meeting as the agenda sees it.
struct Event {
  std::string id;
  std::string subject;
  std::optional<std::string> link;  // the meeting link
  std::optional<std::string> room;  // the room id of that link
  int64_t start = 0;                // milliseconds since the Unix epoch
  int64_t end = 0;
  bool operator==(const Event&) const = default;
};

// Milliseconds since the Unix epoch of an ISO 8601 date and time ("2026-03-01T10:00:00+03:00"):
// at least 19 bytes; an offset of a sign, two digits, a separator and two
// digits shifts the time, anything else (a "Z", none) means UTC.
std::optional<int64_t> parse_iso(std::string_view text);

// The local time of day, "HH:MM".
std::string hhmm(int64_t ms);

// The local UTC offset in seconds at the moment (0 when unknown).
int64_t utc_offset(int64_t unix_seconds);

// The event of one calendar meeting; nothing without readable times or for
// a meeting of 20 hours or more.
std::optional<Event> event_of(const nlohmann::json& meeting);
// The events of a calendar answer, sorted by start (stable).
std::vector<Event> events_of(const nlohmann::json& answer);

// A reminder to raise: its key "{id}@{start}", the meeting and the alert's query.
struct Reminder {
  std::string key;
  std::string link;
  std::string subject;
  std::string query;  // "subject=…&when=…", form-encoded
};

// The menu, its join links, the text beside the icon and the reminders due,
// all made from what the agenda knows at one moment.
struct Plan {
  std::vector<shell::MenuItem> menu;
  std::vector<std::pair<std::string, std::string>> links;  // (menu item id, meeting link)
  std::string title;                                      // empty: none
  std::vector<Reminder> reminders;                        // not yet in the alerted set
};

struct Moment {
  std::vector<Event> events;                 // sorted by start
  int64_t now = 0;                           // milliseconds since the Unix epoch
  std::optional<std::string> error;          // of the last calendar refresh
  bool call_window = false;                  // whether the call window is open
  std::optional<std::string> call_room;      // the room of the running call
  std::set<std::string> alerted;             // reminder keys already fired
};
Plan plan(const Moment& moment);

// Creates the status-area item and starts the agenda loop. Main thread.
void start(shell::App& app);

// Rebuilds the menu and the text from the events, the calendar's error and
// the call, and raises the reminders due. Waits for the main thread, so
// never on it. Nothing when the item was never made (standalone).
void update(shell::App& app);

// Loads today's calendar into the agenda, then updates it.
boost::asio::awaitable<void> refresh_calendar(shell::App& app);

// Joins the meeting of a calendar link; a link that does not parse is
// recorded in the error log.
void join(shell::App& app, const std::string& link);

// The handler of the item's menu. Main thread.
void on_menu(shell::App& app, const std::string& id);

// What the agenda calls outside itself; the program's own unless a test
// puts its own in place.
struct Hooks {
  // The calendar answer for [from, to] in Unix seconds.
  std::function<boost::asio::awaitable<nlohmann::json>(double from, double to)> calendar;
  // Milliseconds since the Unix epoch.
  std::function<int64_t()> now;
  // The join by a parsed link.
  std::function<void(shell::App&, api::RoomLink)> join_room;
  // The pause between two turns of the loop, and how many turns it makes (0: forever).
  std::chrono::milliseconds turn_every{std::chrono::seconds(20)};
  int turns = 0;
};
void set_hooks(Hooks hooks);
Hooks hooks();

// The agenda's process-wide state, for the alert window and for tests.
std::vector<Event> events();
std::optional<std::string> calendar_error();
std::vector<std::pair<std::string, std::string>> links();
std::optional<std::pair<std::string, std::string>> take_pending_alert();
void set_pending_alert(std::optional<std::pair<std::string, std::string>> alert);

}  // namespace zelt::agenda
