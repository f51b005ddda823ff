// The messages from the user interface to a running call, and an organiser's
// moderation actions. The variant order is the order the call window knows.
#pragma once

#include "runtime/channels.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelt::call {

namespace moderation {
struct Mute { std::string identity; };
struct MuteAll {};
struct Kick { std::string participant_id; };
struct StopMeeting {};
struct LobbyAccept { std::string participant_id; };
struct LobbyReject { std::string participant_id; };
struct LobbyAcceptAll {};
struct LobbyEnable { bool enabled = false; };
}  // namespace moderation

using Moderation = std::variant<moderation::Mute, moderation::MuteAll, moderation::Kick,
                                moderation::StopMeeting, moderation::LobbyAccept,
                                moderation::LobbyReject, moderation::LobbyAcceptAll,
                                moderation::LobbyEnable>;

// The variant name followed by its argument in parentheses (a text in double
// quotes, a bool as true or false): "Kick(\"p1\")", "MuteAll".
std::string debug_text(const Moderation& action);

namespace command {
struct Mic { bool on = false; };
struct Camera { bool on = false; };
// "browser", a screen or window source id, or nothing to stop sharing.
struct ShareScreen { std::optional<std::string> wish; };
// The reply slot receives {"cameras", "mics", "speakers"}.
struct Devices { std::shared_ptr<runtime::Oneshot<nlohmann::json>> reply; };
// kind "mic", "speaker" or "camera".
struct SelectDevice { std::string kind; std::string id; };
struct SendChat { std::string text; };
struct RaiseHand { bool up = false; };
struct React { std::string name; };
struct Moderate { Moderation action; };
// No identity: the volume of the whole meeting.
struct SetVolume { std::optional<std::string> identity; double value = 1; };
// Participant keys (sids); replaces the whole pinned set.
struct SetPinned { std::vector<std::string> keys; };
}  // namespace command

using Command = std::variant<command::Mic, command::Camera, command::ShareScreen, command::Devices,
                             command::SelectDevice, command::SendChat, command::RaiseHand,
                             command::React, command::Moderate, command::SetVolume,
                             command::SetPinned>;

// The reaction names a user may send.
inline constexpr const char* kReactions[] = {
    "THUMBS_UP",     "THUMBS_DOWN",  "RED_HEART",    "FIRE",
    "HANDSHAKE",     "WAVING_HAND",  "FOLDED_HANDS", "THINKING_FACE",
    "CRYING_FACE",   "PARTY_POPPER", "FACE_SCREAMING_IN_FEAR", "FACE_WITH_TEARS_OF_JOY"};

bool is_reaction(std::string_view name);

}  // namespace zelt::call
