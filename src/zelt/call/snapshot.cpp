/*
 * Turns the call's state into the JSON the call page shows. It first picks and sorts the remote
 * participants, then describes each one, then the user, the lobby and the webinar, and joins them
 * with the call-wide fields. Video fields depend on the lookup passed in, and reactions on `now`.
 * Nothing is changed, but the state is read by reference throughout, so the caller must keep it
 * from changing until the function returns.
 */
#include "zelt/call/snapshot.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zelt::call {

using nlohmann::json;

namespace {

// JSON has no NaN or infinity, so such a value becomes null.
json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Only a literal true grants: a missing key, a non-boolean value or permissions that are no object
// all count as false.
bool permission(const json& permissions, const char* key) {
  if (!permissions.is_object()) return false;
  auto it = permissions.find(key);
  return it != permissions.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

json snapshot_of(const State& s, const VideoLookup& video, int64_t now) {
  auto aspect = [&](const std::string& id) -> std::optional<double> {
    // An empty lookup would throw when called, so without one every track simply has no aspect.
    return video ? video(id) : std::nullopt;
  };

  // Pointers into the participants map spare copying each person; they hold only while the map
  // keeps those entries.
  std::vector<std::pair<const std::string*, const Participant*>> listed;
  for (const auto& [sid, p] : s.participants) {
    // The user is described under "me" instead.
    if (s.own_sid && *s.own_sid == sid) continue;
    if (is_technical(s, p)) continue;
    listed.emplace_back(&sid, &p);
  }
  // By join time, then by name; people equal in both keep the map's order, so the list does not
  // jump between snapshots.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (a.second->joined_at != b.second->joined_at) return a.second->joined_at < b.second->joined_at;
    return a.second->name < b.second->name;  // bytewise, a proper prefix first
  });

  json participants = json::array();
  for (const auto& [sid, p] : listed) {
    // Volumes, hands and reactions are looked up by identity, not by the sid that keys the
    // participants; without a stored volume the person gets 1.0.
    auto volume = s.volumes.find(p->identity);
    json video_id = nullptr;
    // The id is given only while the camera is on and the lookup knows the track's aspect. The
    // aspect below needs no camera flag, so it can be present while "video" is null.
    if (p->camera && p->camera_sid && aspect(*p->camera_sid)) video_id = *p->camera_sid;
    json video_aspect = nullptr;
    if (p->camera_sid) {
      if (auto a = aspect(*p->camera_sid)) video_aspect = number(*a);
    }
    json screen_video = nullptr;
    if (p->screen && p->screen_sid && aspect(*p->screen_sid)) screen_video = *p->screen_sid;
    participants.push_back(json{
        {"id", *sid},
        {"identity", p->identity},
        {"name", p->name.empty() ? p->identity : p->name},
        {"muted", p->muted || !p->audio_sid},
        {"receiving", p->receiving},
        {"level", number(p->level)},
        {"speaking", p->speaking},
        {"volume", number(volume == s.volumes.end() ? 1.0 : volume->second)},
        {"camera", p->camera},
        {"screen", p->screen},
        {"hand", s.hands.count(p->identity) > 0},
        {"reaction", recent_reaction(s.reactions, p->identity, now)},
        {"video", video_id},
        {"videoAspect", video_aspect},
        {"screenVideo", screen_video},
    });
  }

  // The user's own level comes from their entry in the participants map, which the list above
  // skipped; it stays 0 until the own sid is known and has an entry.
  float own_level = 0;
  if (s.own_sid) {
    if (auto it = s.participants.find(*s.own_sid); it != s.participants.end()) own_level = it->second.level;
  }
  const bool named = !s.name.empty();
  json me = {
      {"identity", s.identity},
      {"name", s.name},
      {"mic", s.mic ? json(*s.mic) : json(nullptr)},
      {"cameraAvailable", named && !s.no_camera},
      {"camera", s.camera},
      {"screenAvailable", named},
      {"hand", s.hands.count(s.identity) > 0},
      {"reaction", recent_reaction(s.reactions, s.identity, now)},
      {"sharing", s.sharing},
      {"video", s.camera ? json("local-camera") : json(nullptr)},
      {"videoAspect", 16.0 / 9.0},
      {"level", number(own_level)},
  };

  json lobby = json::array();
  for (const auto& e : s.lobby) lobby.push_back(json{{"id", e.id}, {"name", e.name}});

  json webinar = nullptr;
  // Null tells the page that this user is not a webinar viewer.
  if (s.webinar_viewer) {
    webinar = json{{"url", optional_text(s.webinar_url)},
                   {"status", s.webinar_status},
                   {"viewers", s.webinar_viewers}};
  }

  json folder = nullptr;
  // A path is raw bytes and need not be valid UTF-8, which JSON text requires.
  if (s.folder) folder = text::lossy_utf8(s.folder->native());

  return json{
      {"title", s.title},
      {"status", s.status},
      {"error", optional_text(s.error)},
      {"notice", optional_text(s.notice)},
      {"folder", folder},
      {"startedAt", s.joined_ms},
      {"chatVersion", s.chat_version},
      {"permissions",
       {{"mute", permission(s.permissions, "canMuteParticipant")},
        {"kick", permission(s.permissions, "canKickParticipant")},
        {"stop", permission(s.permissions, "canStopMeeting")},
        {"lobby", permission(s.permissions, "canManageLobby")}}},
      {"lobby", lobby},
      {"lobbyEnabled", s.lobby_enabled},
      {"webinar", webinar},
      {"nativeVideo", true},
      {"videoSocket", nullptr},
      {"meetingVolume", number(s.meeting_volume.value_or(1.0))},
      {"me", me},
      {"participants", participants},
  };
}

}  // namespace zelt::call
