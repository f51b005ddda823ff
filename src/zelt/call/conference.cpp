/*
 * Folds the server's JSON into the call state and turns moderation actions into signalling
 * messages. Named events go through apply_event, while the join and the later participant updates
 * both hand their lists to update_participants. Optional fields are checked for presence and type
 * before use, so an event with a missing id usually changes nothing. These functions take no lock
 * themselves, so whoever passes the State must guard it for the whole call.
 */
#include "zelt/call/conference.hpp"

#include "zelt/call/basics.hpp"

#include <algorithm>
#include <set>

namespace zelt::call::conference {

using nlohmann::json;

namespace {

const json& member(const json& value, const char* key) { return json_member(value, key); }
const std::string* text(const json& value, const char* key) { return json_text(value, key); }

// The type test comes first because get<bool> throws on another type; a number 1 or the text
// "true" therefore counts as false.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

void remove_lobby(State& state, const std::string& id) {
  std::erase_if(state.lobby, [&](const LobbyEntry& e) { return e.id == id; });
}

// The id is required, since later lobby events and the accept and reject requests refer to a guest
// by it; a missing name only falls back to a fixed label.
std::optional<LobbyEntry> lobby_entry(const json& value) {
  const std::string* id = text(value, "participantId");
  if (!id) return std::nullopt;
  const std::string* name = text(value, "name");
  return LobbyEntry{*id, name ? *name : "Гость"};
}

}  // namespace

// This list and the branches of apply_event name the same events; a name added to one must be
// added to the other.
bool is_state_event(const std::string& event) {
  static const std::set<std::string> events = {
      "chat-message",           "reaction",                 "hand-statuses",
      "hand-status-updated",    "permissions-updated",      "settings-updated",
      "lobby-settings-updated", "lobby-participants",       "lobby-participant-joined",
      "lobby-participant-left", "lobby-participant-name-updated", "participant-joined",
      "participant-role-updated", "participant-name-updated", "webinar-stream-started",
      "webinar-stream-stopped", "webinar-stream-restarting", "webinar-stream-error",
      "webinar-viewer-count"};
  return events.count(event) > 0;
}

// True means that the event name was recognised, not that the state changed: a known event with an
// unusable payload also answers true.
bool apply_event(State& state, const std::string& event, const json& envelope) {
  const json& payload = member(envelope, "payload");

  if (event == "chat-message") {
    // A copy, because the envelope is const and the message may get an extra field below.
    json message = member(payload, "message");
    if (!message.is_object()) return true;
    auto id = message.find("id");
    // Without an id the envelope's requestId is put in as messageId; this has to happen before
    // chat_message reads the object.
    if (id == message.end() || id->is_null()) {
      message["messageId"] = member(envelope, "requestId");
    }
    if (auto m = chat_message(message, state.identity)) state.add_chat(std::move(*m));
    return true;
  }

  if (event == "reaction") {
    const std::string* who = text(payload, "participantId");
    const std::string* name = text(payload, "reaction");
    if (who && name) {
      const int64_t now = now_ms();
      // Expired reactions are purged here only when a new one arrives. An entry exactly
      // kReactionLifetimeMs old already goes.
      std::erase_if(state.reactions,
                    [&](const Reaction& r) { return now - r.at >= kReactionLifetimeMs; });
      state.reactions.push_back(Reaction{*who, *name, now});
    }
    return true;
  }

  if (event == "hand-statuses") {
    // The event carries the full set, so clearing first also lowers the hands it no longer lists.
    state.hands.clear();
    const json& list = member(payload, "participants");
    if (list.is_array()) {
      for (const json& e : list) {
        const std::string* id = text(e, "participantId");
        if (id && is_true(member(e, "handUp"))) state.hands.insert(*id);
      }
    }
    return true;
  }

  if (event == "hand-status-updated") {
    if (const std::string* id = text(payload, "participantId")) {
      // Anything but a boolean true lowers the hand; erasing an id that is not in the set does
      // nothing.
      if (is_true(member(payload, "handUp"))) {
        state.hands.insert(*id);
      } else {
        state.hands.erase(*id);
      }
    }
    return true;
  }

  if (event == "permissions-updated") {
    const json& inner = member(payload, "permissions");
    // The permissions may be nested under their own key or be the payload itself.
    const json& update = inner.is_object() ? inner : payload;
    if (state.permissions.is_object() && update.is_object()) {
      // The merge is by top-level key: {"a":1,"b":2} updated with {"b":3} gives {"a":1,"b":3}. A
      // nested object is replaced whole, not merged.
      for (auto it = update.begin(); it != update.end(); ++it) state.permissions[it.key()] = it.value();
    } else {
      state.permissions = update;
    }
    return true;
  }

  if (event == "settings-updated" || event == "lobby-settings-updated") {
    const json& inner = member(payload, "settings");
    const json& settings = inner.is_object() ? inner : payload;
    const json& lobby = member(settings, "lobbyEnabled");
    // A settings update that does not mention the lobby leaves the flag as it was.
    if (lobby.is_boolean()) state.lobby_enabled = lobby.get<bool>();
    return true;
  }

  if (event == "lobby-participants") {
    state.lobby.clear();
    const json& list = member(payload, "participants");
    if (list.is_array()) {
      for (const json& e : list) {
        if (auto entry = lobby_entry(e)) state.lobby.push_back(std::move(*entry));
      }
    }
    return true;
  }

  if (event == "lobby-participant-joined") {
    if (auto entry = lobby_entry(payload)) {
      // Removing first keeps one entry per id and moves a returning guest to the end: [A, B] with
      // A joining again becomes [B, A]. Done after the push, the removal would delete the new
      // entry too.
      remove_lobby(state, entry->id);
      state.lobby.push_back(std::move(*entry));
    }
    return true;
  }

  if (event == "lobby-participant-left") {
    if (const std::string* id = text(payload, "participantId")) remove_lobby(state, *id);
    return true;
  }

  if (event == "lobby-participant-name-updated") {
    const std::string* id = text(payload, "participantId");
    const std::string* name = text(payload, "participantName");
    if (id && name) {
      // A name for a guest not in the lobby is ignored; no entry is created for it.
      for (auto& e : state.lobby) {
        if (e.id == *id) e.name = *name;
      }
    }
    return true;
  }

  if (event == "participant-joined") {
    // The payload replaces whatever was stored for this id, including fields merged in by earlier
    // role or name updates.
    if (const std::string* id = text(payload, "participantId")) state.participant_info[*id] = payload;
    return true;
  }

  if (event == "participant-role-updated" || event == "participant-name-updated") {
    if (const std::string* id = text(payload, "participantId")) {
      // An update may concern a participant with no stored info yet; try_emplace then adds a
      // record holding just the id, and leaves an existing one untouched.
      auto [it, inserted] = state.participant_info.try_emplace(*id, json{{"participantId", *id}});
      json& info = it->second;
      // Writing by key into a JSON value that is neither an object nor null throws, so such a
      // value is replaced first.
      if (!info.is_object()) info = json{{"participantId", *id}};
      // Null values are skipped, so an update of the role alone keeps the known name.
      auto copy = [&](const char* from, const char* to) {
        const json& v = member(payload, from);
        if (!v.is_null()) info[to] = v;
      };
      copy("role", "role");
      copy("name", "name");
      // Comes after "name" and writes the same key, so participantName wins when both are present.
      copy("participantName", "name");
      copy("userName", "userName");
    }
    return true;
  }

  if (event.starts_with("webinar-stream-") &&
      (event == "webinar-stream-started" || event == "webinar-stream-stopped" ||
       event == "webinar-stream-restarting" || event == "webinar-stream-error")) {
    // The status is the event name without its prefix: "webinar-stream-started" gives "started".
    state.webinar_status = event.substr(std::string_view("webinar-stream-").size());
    // A given address is stored with any of the four statuses. Without one, only a stop clears it,
    // so a restart or an error keeps the last known address.
    if (const std::string* url = text(payload, "url")) {
      state.webinar_url = *url;
    } else if (event == "webinar-stream-stopped") {
      state.webinar_url.reset();
    }
    return true;
  }

  if (event == "webinar-viewer-count") {
    const json& count = member(payload, "count");
    // The JSON library keeps signed and unsigned integers apart, hence two branches. Negative,
    // fractional or missing counts leave the last number standing.
    if (count.is_number_unsigned()) {
      state.webinar_viewers = count.get<uint64_t>();
    } else if (count.is_number_integer() && count.get<int64_t>() >= 0) {
      state.webinar_viewers = static_cast<uint64_t>(count.get<int64_t>());
    }
    return true;
  }

  return false;
}

void apply_rtc_join(State& state, const json& payload, const std::string& display_name, int64_t now) {
  const json& join = member(payload, "join");
  const json& participant = member(join, "participant");
  const std::string* sid = text(participant, "sid");
  // Assigned even when absent, so that a sid from an earlier join does not survive.
  state.own_sid = sid ? std::optional<std::string>(*sid) : std::nullopt;
  const std::string* name = text(participant, "name");
  state.name = name ? *name : display_name;
  state.joined_ms = now;
  const json& others = member(join, "otherParticipants");
  update_participants(state, others.is_array() ? others : json::array());
}

// The active set is built first and then applied to every known participant, so whoever is not
// listed loses the mark, and a sid that is not among the participants adds nobody.
void apply_speakers(State& state, const json& payload) {
  std::set<std::string> active;
  const json& speakers = member(member(payload, "speakersChanged"), "speakers");
  if (speakers.is_array()) {
    for (const json& s : speakers) {
      const std::string* sid = text(s, "sid");
      const json& on = member(s, "active");
      // Only an explicit false excludes a speaker: of {"sid":"a"} and {"sid":"b","active":false},
      // just "a" is marked.
      if (sid && !(on.is_boolean() && !on.get<bool>())) active.insert(*sid);
    }
  }
  for (auto& [sid, p] : state.participants) p.speaking = active.count(sid) > 0;
}

void apply_participants_update(State& state, const json& payload) {
  const json& list = member(member(payload, "update"), "participants");
  // An update without a list is passed on as an empty array, so update_participants receives an
  // array in either case.
  update_participants(state, list.is_array() ? list : json::array());
}

// For the media kind the event name stays empty and the payload is the whole message with its
// "method"; for requests the event names the action, and the payload is absent when the action has
// no argument.
Outgoing moderation_message(const Moderation& action) {
  using K = Outgoing::Kind;
  return std::visit(
      [](const auto& a) -> Outgoing {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, moderation::Mute>) {
          // The request names the microphone alone as its source, so camera and screen tracks are
          // not part of it.
          return {K::Media, "",
                  json{{"method", "rtc:moderator:tracks:mute"},
                       {"moderatorMuteTracksRequest",
                        {{"identity", a.identity}, {"trackSources", {"MICROPHONE"}}}}}};
        } else if constexpr (std::is_same_v<T, moderation::MuteAll>) {
          return {K::Media, "",
                  json{{"method", "rtc:moderator:tracks:mute:all"},
                       {"moderatorMuteAllTracksRequest", {{"trackSources", {"MICROPHONE"}}}}}};
        } else if constexpr (std::is_same_v<T, moderation::Kick>) {
          return {K::Request, "kick-participant", json{{"participantId", a.participant_id}}};
        } else if constexpr (std::is_same_v<T, moderation::StopMeeting>) {
          return {K::Request, "stop-meeting", std::nullopt};
        } else if constexpr (std::is_same_v<T, moderation::LobbyAccept>) {
          return {K::Request, "accept-lobby-participant", json{{"participantId", a.participant_id}}};
        } else if constexpr (std::is_same_v<T, moderation::LobbyReject>) {
          return {K::Request, "kick-lobby-participant", json{{"participantId", a.participant_id}}};
        } else if constexpr (std::is_same_v<T, moderation::LobbyAcceptAll>) {
          return {K::Request, "accept-all-lobby-participants", std::nullopt};
        } else {
          // Reached only by LobbyEnable, the one alternative without a branch above.
          return {K::Request, "update-settings", json{{"lobbyEnabled", a.enabled}}};
        }
      },
      action);
}

// The match is exact; the moderator mute methods built above are not in this set.
bool is_media_method(const std::string& method) {
  static const std::set<std::string> methods = {"rtc:ice",         "rtc:offer",         "rtc:answer",
                                                "rtc:config",      "rtc:quality",       "rtc:track:muted",
                                                "rtc:track:published"};
  return methods.count(method) > 0;
}

// In UTF-8 a continuation byte has the form 10xxxxxx, so the mask tells the bytes that start a
// character from the rest. "Привет" with limit 3 stops at byte 6 and gives "При".
std::string cut_chars(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Count every byte that starts a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the first character over the limit, so no multi-byte sequence is
      // split; a text of exactly `limit` characters comes back whole.
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace zelt::call::conference
