/*
 * Turns participant lists of the media server into entries of the call state and derives from that
 * state who is hidden, which reaction still shows and what status is displayed. JSON is read
 * through small helpers that answer nothing for a missing key or a wrong type, so malformed input
 * falls back to defaults instead of throwing. The functions taking a State rely on a lock held by
 * the caller. Those taking a SharedState lock the mutex themselves, and since it is not recursive
 * they must not be called while it is held.
 */
#include "zelt/call/state.hpp"

#include "zelt/call/basics.hpp"

#include <unicode/unistr.h>

#include <cstdio>

namespace zelt::call {

using nlohmann::json;

void State::add_chat(ChatMessage message) {
  // The qualifier is needed: inside the member, a plain add_chat would find the member itself and
  // not the free function.
  if (call::add_chat(chat, std::move(message))) ++chat_version;
}

namespace {

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& value, const char* key) {
  const json* m = member(value, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

}  // namespace

// The list is a partial update: participants it doesn't mention stay, and only a DISCONNECTED
// entry removes one. A mentioned participant is rewritten from its entry, with absent fields
// falling back to defaults, while level, receiving and speaking keep their values.
void update_participants(State& state, const json& list) {
  if (!list.is_array()) return;
  for (const json& value : list) {
    const auto sid = text_of(value, "sid");
    if (!sid) continue;
    if (is_text(member(value, "state"), "DISCONNECTED")) {
      state.participants.erase(*sid);
      continue;
    }
    const json* tracks = member(value, "tracks");
    if (tracks && !tracks->is_array()) tracks = nullptr;

    const json* audio = nullptr;
    if (tracks) {
      for (const json& t : *tracks) {
        if (is_text(member(t, "type"), "AUDIO")) {
          audio = &t;
          break;
        }
      }
    }

    Participant& p = state.participants[*sid];
    p.identity = text_of(value, "identity").value_or("");
    p.name = text_of(value, "name").value_or("");
    p.audio_sid = audio ? text_of(*audio, "sid") : std::nullopt;
    // Without an audio track the participant counts as muted; with one, only an explicit boolean
    // true mutes.
    if (!audio) {
      p.muted = true;
    } else {
      const json* muted = member(*audio, "muted");
      p.muted = muted && muted->is_boolean() && muted->get<bool>();
    }

    p.camera = p.screen = false;
    p.camera_sid.reset();
    p.screen_sid.reset();
    bool camera_seen = false;
    bool screen_seen = false;
    if (tracks) {
      for (const json& t : *tracks) {
        if (!is_text(member(t, "type"), "VIDEO")) continue;
        const json* source = member(t, "source");
        const json* muted = member(t, "muted");
        const bool on = !(muted && muted->is_boolean() && muted->get<bool>());
        if (is_text(source, "CAMERA")) {
          if (on) p.camera = true;
          // The sid comes from the first camera track in the list even when that track is muted,
          // so camera_sid can be set while camera is false.
          if (!camera_seen) {
            camera_seen = true;
            p.camera_sid = text_of(t, "sid");
          }
        } else if (is_text(source, "SCREEN_SHARE")) {
          if (on) p.screen = true;
          if (!screen_seen) {
            screen_seen = true;
            p.screen_sid = text_of(t, "sid");
          }
        }
      }
    }

    p.kind = text_of(value, "kind").value_or("");
    p.joined_at = 0;
    // The join time may arrive as decimal text or as a number; what can't be read as either
    // becomes 0.
    if (const json* joined = member(value, "joinedAt")) {
      std::optional<int64_t> at;
      if (joined->is_string()) {
        at = decimal_i64(joined->get_ref<const std::string&>());
      } else {
        at = json_i64(*joined);
      }
      p.joined_at = at.value_or(0);
    }
  }
}

bool is_technical(const State& state, const Participant& participant) {
  if (!participant.kind.empty() && participant.kind != "STANDARD") return true;
  // A participant with an entry in participant_info is shown whatever the name says, so the name
  // test below decides only for the rest.
  if (!state.participant_info.empty() && state.participant_info.count(participant.identity)) {
    return false;
  }
  // Lowercasing makes the test ignore case: "Notes-Bot 2" becomes "notes-bot 2" and matches by
  // "-bot".
  const std::string shown = lower(participant.name.empty() ? participant.identity : participant.name);
  return shown.ends_with("bot") || shown.find("-bot") != std::string::npos;
}

json recent_reaction(const std::vector<Reaction>& reactions, const std::string& identity, int64_t now) {
  // Walks from the back, where the newest reaction is expected, so reactions must be appended in
  // time order. The limit is strict: an age of 3999 ms still shows, 4000 ms does not.
  for (auto it = reactions.rbegin(); it != reactions.rend(); ++it) {
    if (it->identity == identity && now - it->at < kReactionLifetimeMs) {
      return json{{"reaction", it->name}, {"at", it->at}};
    }
  }
  return nullptr;
}

json recent_reaction(const std::vector<Reaction>& reactions, const std::string& identity) {
  return recent_reaction(reactions, identity, now_ms());
}

void set_status(SharedState& state, const std::string& text) {
  std::fprintf(stderr, "[zelt] звонок: %s\n", text.c_str());
  std::lock_guard lock(state.mutex);
  state.value.status = text;
}

std::string reconnect_status(uint32_t attempt) {
  if (attempt <= 1) return "Переподключаемся…";
  return "Переподключаемся… (попытка " + std::to_string(attempt) + ")";
}

// Chat, hands, volumes and pins survive the reconnect; participants go because the map is keyed by
// sid. An empty mic means its state is unknown, unlike false.
void reset_for_reconnect(SharedState& state, uint32_t attempt) {
  std::lock_guard lock(state.mutex);
  State& s = state.value;
  s.participants.clear();
  s.own_sid.reset();
  s.camera = false;
  s.sharing = false;
  s.mic.reset();
  s.status = reconnect_status(attempt);
}

}  // namespace zelt::call
