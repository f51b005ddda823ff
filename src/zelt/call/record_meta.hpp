// The metadata writer of a recorded call: every 5 s it rewrites the call
// folder's "meeting.json" (title, room, times, calendar entry, everyone seen
// in the call so far, the chat, the audio the disk made it drop); two
// seconds after the call has ended it converts the folder's raw tracks. A
// call that recorded nothing writes nothing and leaves no folder.
//
// When the disk refuses them, the last metadata and the conversion are
// tried again, once a second and at growing intervals, for as long as the
// process runs; the conversion waits until the tracks' writers have written
// everything they still held.
#pragma once

#include "runtime/channels.hpp"
#include "zelt/call/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
  // answers the metadata as of `now`. The end is the time of the first
  // update that was told the call had ended.
  nlohmann::json update(const State& state, int64_t now, bool ended);

  const std::vector<ListedParticipant>& participants() const { return m_participants; }

 private:
  std::string m_room_id;
  nlohmann::json m_calendar;
  std::vector<ListedParticipant> m_participants;
  std::optional<int64_t> m_ended_at;
};

// The task, spawned by the call's start. `ended` turns true when the call
// task has finished.
boost::asio::awaitable<void> record_meta(std::shared_ptr<recordings::CallFolder> folder, std::string room_id,
                                         nlohmann::json calendar, StateRef state,
                                         std::shared_ptr<runtime::Watch<bool>> ended);

// Whether the folder holds anything (a track file or the metadata).
bool holds_recording(const std::filesystem::path& folder);

}  // namespace zelt::call
