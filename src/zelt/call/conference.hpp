// The conference side of a call: how the server's events change the shared
// state, and which signalling message each of the user's conference commands
// sends. Socket-free: the attempt routes envelopes and commands through here.
#pragma once

#include "zelt/call/command.hpp"
#include "zelt/call/state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zelt::call::conference {

// The events (by name) whose effect on the state is applied by apply_event.
bool is_state_event(const std::string& event);

// Applies one of the named server events to the state (caller holds the
// mutex); "chat-message" takes the envelope for its "requestId". Answers
// false for an event not handled here.
bool apply_event(State& state, const std::string& event, const nlohmann::json& envelope);

// The conference side of "rtc:join": own sid, own name (the display name when
// the server gives none), join time, then the other participants. Answers the
// server's own identity for the log line.
void apply_rtc_join(State& state, const nlohmann::json& payload, const std::string& display_name,
                    int64_t now);

// "rtc:speakers:changed": marks exactly the active sids as speaking.
void apply_speakers(State& state, const nlohmann::json& payload);

// "rtc:participants:update".
void apply_participants_update(State& state, const nlohmann::json& payload);

// A signalling message to send for a command.
struct Outgoing {
  enum class Kind { Request, Send, Media };
  Kind kind = Kind::Request;
  std::string event;                      // for Request and Send
  std::optional<nlohmann::json> payload;  // the media object for Media
};

// The message of an organiser's action: the two mutes as media messages, the
// others as requests.
Outgoing moderation_message(const Moderation& action);

// The notice after a failed organiser action.
inline constexpr const char* kModerationFailed =
    "Действие организатора не выполнено — нет прав или сервер отказал";
inline constexpr const char* kChatFailed = "Сообщение в чат не отправлено";

// The media methods of "media-out" that belong to the media side.
bool is_media_method(const std::string& method);

// The first `limit` characters (code points) of a UTF-8 text.
std::string cut_chars(const std::string& text, size_t limit);

}  // namespace zelt::call::conference
