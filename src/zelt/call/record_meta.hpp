// The metadata writer of a recorded call: every 5 s it rewrites the call
// folder's "meeting.json" (title, room, times, calendar entry, everyone seen
// in the call so far, the chat); two seconds after the call has ended it
// converts the folder's raw tracks. A call that recorded nothing writes
// nothing and leaves no folder.
#pragma once

#include "runtime/channels.hpp"
#include "zelt/call/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelt::recordings {
class CallFolder;
}

namespace zelt::call {

// One participant as the recording lists it, kept across connection
// attempts: the first write that saw it and the last.
struct ListedParticipant {
  std::string id;  // identity, or the display name when there is none
  std::string name;
  bool me = false;
  int64_t from = 0;
  int64_t to = 0;
};

// The content of "meeting.json" for a call, built write after write.
class MeetingMeta {
 public:
  MeetingMeta(std::string room_id, nlohmann::json calendar);

  // Merges the people of the state (locked by the caller) into the list and
  // answers the metadata as of `now`.
  nlohmann::json update(const State& state, int64_t now, bool ended);

  const std::vector<ListedParticipant>& participants() const { return m_participants; }

 private:
  std::string m_room_id;
  nlohmann::json m_calendar;
  std::vector<ListedParticipant> m_participants;
};

// The task, spawned by the call's start. `ended` turns true when the call
// task has finished.
boost::asio::awaitable<void> record_meta(std::shared_ptr<recordings::CallFolder> folder, std::string room_id,
                                         nlohmann::json calendar, StateRef state,
                                         std::shared_ptr<runtime::Watch<bool>> ended);

// Whether the folder holds anything (a track file or the metadata).
bool holds_recording(const std::filesystem::path& folder);

}  // namespace zelt::call
