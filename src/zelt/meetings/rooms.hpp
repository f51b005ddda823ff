// The meetings window's registries and page items: `ROOMS` (password and
// title of every listed room, from the last good list load) and `CALENDAR`
// (the calendar meeting of every room linked from the calendar), both
// process-wide, each behind its own lock, held only for one lookup or update.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelt::meetings {

struct RoomInfo {
  std::optional<std::string> password;
  std::string title;

  bool operator==(const RoomInfo&) const = default;
};
using RoomMap = std::map<std::string, RoomInfo>;

// ROOMS: empty until the first good list load, replaced whole by each.
std::optional<RoomInfo> find_room(const std::string& room_id);
void replace_rooms(RoomMap rooms);
RoomMap rooms_snapshot();

// The registry a list load builds: the history's rooms first, then the own
// rooms, a later element replacing an earlier one of the same room.
RoomMap build_rooms(const nlohmann::json& history, const nlohmann::json& rooms);

// The page items of an own room and of a past meeting.
nlohmann::json room(const nlohmann::json& element);
nlohmann::json meeting(const nlohmann::json& element);

// The page item of one calendar meeting: "subject", "start", "end", "zelt".
nlohmann::json calendar_item(const nlohmann::json& element);

// Takes the linked meetings of a calendar answer into CALENDAR, unless the
// answer carries an error (any "error" that is not null).
void remember_calendar(const nlohmann::json& answer);
// The calendar entry ({"end","id","start","subject"}) of a room, or null.
nlohmann::json calendar_entry(const std::string& room_id);
// CALENDAR as it stands, in order.
std::vector<std::pair<std::string, nlohmann::json>> calendar_snapshot();

}  // namespace zelt::meetings
