/*
 * Holds two process-wide tables keyed by room id and turns the server's JSON into table entries
 * and page items. A list load goes through build_rooms, which takes no lock, and replace_rooms
 * then puts the finished map in place whole; the calendar is merged entry by entry instead.
 * Lookups and snapshots return copies made under the table's lock, so callers hold no reference
 * into shared state. A missing member reads as null or an empty title, and the table builders skip
 * an element without a usable room id or link.
 */
#include "zelt/meetings/rooms.hpp"

#include "zelt/api/room_link.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zelt::meetings {
namespace {

using nlohmann::json;

struct Rooms {
  std::mutex mutex;
  RoomMap map;
};
Rooms& ROOMS() {
  // Never destroyed: tasks may still look rooms up while the process exits.
  static auto* rooms = new Rooms();
  return *rooms;
}

struct Calendar {
  std::mutex mutex;
  // At most one entry per room, ordered by when each was last taken in; remember_calendar keeps
  // both rules.
  std::vector<std::pair<std::string, json>> entries;
};
Calendar& CALENDAR() {
  static auto* calendar = new Calendar();
  return *calendar;
}

// The member of an object, or null when the value is no object or lacks it.
json member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// Tells a missing or non-string member (nothing) from an empty string, which counts as present.
std::optional<std::string> text_member(const json& value, const char* key) {
  const json found = member(value, key);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// Anything but an array counts as an empty list. The result must be a value, not a reference:
// remember_calendar passes a temporary that is gone before its loop body runs.
json list_of(const json& value) { return value.is_array() ? value : json::array(); }

}  // namespace

std::optional<RoomInfo> find_room(const std::string& room_id) {
  auto& rooms = ROOMS();
  std::lock_guard lock(rooms.mutex);
  const auto it = rooms.map.find(room_id);
  if (it == rooms.map.end()) return std::nullopt;
  return it->second;
}

void replace_rooms(RoomMap map) {
  auto& rooms = ROOMS();
  std::lock_guard lock(rooms.mutex);
  rooms.map = std::move(map);
}

RoomMap rooms_snapshot() {
  auto& rooms = ROOMS();
  std::lock_guard lock(rooms.mutex);
  return rooms.map;
}

RoomMap build_rooms(const json& history, const json& rooms) {
  RoomMap map;
  for (const auto& element : list_of(history)) {
    const auto id = text_member(element, "roomId");
    if (!id) continue;
    map[*id] = RoomInfo{text_member(element, "userRoomPassword"), text_member(element, "meetingTitle").value_or("")};
  }
  for (const auto& element : list_of(rooms)) {
    const auto id = text_member(element, "room");
    if (!id) continue;
    // The whole RoomInfo is replaced, not merged: if the history gives room "a" a password and the
    // own room "a" has none, the entry ends up without a password.
    map[*id] = RoomInfo{text_member(element, "password"), text_member(element, "roomTitle").value_or("")};
  }
  return map;
}

json room(const json& element) {
  // member accepts null, so a missing "roomState" makes settings null and every lookup in it null
  // as well.
  const json settings = member(member(element, "roomState"), "roomSettings");
  json title = nullptr;
  // The element's own title wins whenever it is a string, even an empty one; the settings' title
  // comes next, and with neither the title stays null.
  if (const json own = member(element, "roomTitle"); own.is_string()) {
    title = own;
  } else if (const json fallback = member(settings, "title"); fallback.is_string()) {
    title = fallback;
  }
  return json{{"roomId", member(element, "room")},
              {"title", title},
              {"roomType", member(element, "roomType")},
              {"guestEnabled", member(settings, "guestEnabled")},
              {"lobbyEnabled", member(settings, "lobbyEnabled")},
              {"autoRecord", member(settings, "serverVideoRecordAutoStartEnabled")}};
}

json meeting(const json& element) {
  // Stays null when the role is missing or no string; otherwise "OWNER" becomes "owner", as 'O'
  // (79) plus 32 is 'o' (111).
  json role = nullptr;
  if (auto text = text_member(element, "role")) {
    // Roles are ASCII words ("OWNER", "PARTICIPANT"); other bytes stay as they are.
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    role = *text;
  }
  return json{{"meetingId", member(element, "meetingId")},
              {"roomId", member(element, "roomId")},
              {"title", member(element, "meetingTitle")},
              {"startedAt", member(element, "meetingStartedAt")},
              {"stoppedAt", member(element, "meetingStoppedAt")},
              {"owner", member(element, "roomOwnerName")},
              {"role", role},
              {"roomType", member(element, "roomType")}};
}

json calendar_item(const json& element) {
  return json{{"subject", member(element, "subject")},
              {"start", member(element, "start")},
              {"end", member(element, "end")},
              {"zelt", member(element, "zelt")}};
}

void remember_calendar(const json& answer) {
  // Links are parsed into a local list first, so the lock is held only for the merge.
  std::vector<std::pair<std::string, json>> found;
  for (const auto& element : list_of(member(answer, "meetings"))) {
    const auto link_text = text_member(element, "zelt");
    if (!link_text) continue;
    auto link = api::RoomLink::parse(*link_text);
    if (!link) continue;
    found.emplace_back(link.value().room, json{{"id", member(element, "id")},
                                               {"subject", member(element, "subject")},
                                               {"start", member(element, "start")},
                                               {"end", member(element, "end")}});
  }
  // One error discards all that was collected, even if the answer lists meetings too; the calendar
  // stays as it was.
  if (!member(answer, "error").is_null()) return;
  auto& calendar = CALENDAR();
  std::lock_guard lock(calendar.mutex);
  for (auto& [room_id, entry] : found) {
    // Erasing before appending keeps one entry per room and moves it to the end: [a, b] with a new
    // "a" becomes [b, a]. With two meetings of one room in an answer, the later one stays. The
    // erase must come first, since the append moves room_id away.
    std::erase_if(calendar.entries, [&id = room_id](const auto& pair) { return pair.first == id; });
    calendar.entries.emplace_back(std::move(room_id), std::move(entry));
  }
}

json calendar_entry(const std::string& room_id) {
  auto& calendar = CALENDAR();
  std::lock_guard lock(calendar.mutex);
  for (const auto& [id, entry] : calendar.entries) {
    if (id == room_id) return entry;
  }
  return nullptr;
}

std::vector<std::pair<std::string, json>> calendar_snapshot() {
  auto& calendar = CALENDAR();
  std::lock_guard lock(calendar.mutex);
  return calendar.entries;
}

}  // namespace zelt::meetings
