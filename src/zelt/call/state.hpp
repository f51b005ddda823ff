// The shared state of one call: everything the call window, the meetings
// window and the recording read about the call, written mainly by the call
// task. One mutex guards it; every holder keeps it for one short update or
// copy and never across a wait.
#pragma once

#include "zelt/call/chat.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelt::call {

// One entry of the participant map (the key is the participant's sid).
struct Participant {
  std::string identity;
  std::string name;
  std::string kind;  // "STANDARD" for people
  std::optional<std::string> audio_sid;
  std::optional<std::string> camera_sid;
  std::optional<std::string> screen_sid;
  int64_t joined_at = 0;
  float level = 0;
  bool muted = false;
  bool receiving = false;
  bool camera = false;
  bool screen = false;
  bool speaking = false;
};

struct Reaction {
  std::string identity;
  std::string name;
  int64_t at = 0;  // ms since the epoch
};

struct LobbyEntry {
  std::string id;
  std::string name;
};

// The writers of the recording whose last write failed (file → error text),
// and the notice shown for them, while the user is told of it; the files
// whose writers ended with bytes that still wait for the disk; and the
// audio dropped because the disk refused it for longer than memory could
// hold it (file → seconds, in all and in the stretch going on).
struct RecordingTrouble {
  std::map<std::string, std::string> failing;
  std::optional<std::string> notice;
  std::set<std::string> held;
  std::map<std::string, double> dropped;
  std::map<std::string, double> dropping;
};

// How long a reaction is shown.
inline constexpr int64_t kReactionLifetimeMs = 4000;

struct State {
  std::optional<double> meeting_volume;
  std::string title;
  std::string status = "Подключаемся…";
  std::string name;
  std::string identity;
  std::vector<ChatMessage> chat;
  uint64_t chat_version = 0;
  std::vector<Reaction> reactions;
  std::vector<LobbyEntry> lobby;
  std::string webinar_status;
  std::optional<std::string> own_sid;
  std::optional<std::string> webinar_url;
  std::optional<std::string> notice;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> folder;
  nlohmann::json permissions;  // null until the join
  std::map<std::string, Participant> participants;
  std::map<std::string, nlohmann::json> participant_info;
  std::set<std::string> hands;
  std::map<std::string, double> volumes;
  std::set<std::string> pinned;
  std::set<std::string> pinned_video;
  int32_t video_width = 0;
  int32_t video_height = 0;
  uint64_t webinar_viewers = 0;
  int64_t joined_ms = 0;
  int64_t started_ms = 0;
  bool lobby_enabled = false;
  bool webinar_viewer = false;
  bool camera = false;
  // The latest camera listing was empty: the page shows the camera unavailable.
  bool no_camera = false;
  bool sharing = false;
  std::optional<bool> mic;
  RecordingTrouble recording;

  // Replaces the notice shown to the user.
  void error_note(std::string text) { notice = std::move(text); }

  // Adds a chat message unless it repeats one already held; raises the chat
  // version when the list changed (the message added, or the server's echo
  // giving an own message its id).
  void add_chat(ChatMessage message);
};

// The state behind its mutex, shared by the call handle, the call task and
// the media and recording tasks.
struct SharedState {
  mutable std::mutex mutex;
  State value;
};
using StateRef = std::shared_ptr<SharedState>;

// What the user asked for during the call, kept across connection attempts
// so that a new attempt restores devices, microphone, camera and sharing.
struct Wants {
  std::optional<std::string> screen;  // "browser" or a screen source id
  std::optional<std::string> mic_id;
  std::optional<std::string> speaker_id;
  bool mic_on = false;
  bool camera_on = false;
};

// Merges a participant list of the media server into the participant map.
// The caller holds the state's mutex.
void update_participants(State& state, const nlohmann::json& list);

// Whether the user interface hides the participant (bots, technical kinds).
// The caller holds the state's mutex.
bool is_technical(const State& state, const Participant& participant);

// {"reaction", "at"} of the newest reaction of the identity younger than
// 4000 ms at `now`, or null.
nlohmann::json recent_reaction(const std::vector<Reaction>& reactions, const std::string& identity,
                               int64_t now);
nlohmann::json recent_reaction(const std::vector<Reaction>& reactions, const std::string& identity);

// Prints "[zelt] звонок: {}" and makes the text the state's status.
void set_status(SharedState& state, const std::string& text);

// Clears what belongs to one connection before the next attempt and sets the
// reconnecting status with the attempt number.
void reset_for_reconnect(SharedState& state, uint32_t attempt);

// The status shown before reconnection attempt `attempt`.
std::string reconnect_status(uint32_t attempt);

}  // namespace zelt::call
