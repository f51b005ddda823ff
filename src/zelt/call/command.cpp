/*
 * Turns moderation actions into log-style text and checks reaction names against the fixed list in
 * the header.
 */
#include "zelt/call/command.hpp"

namespace zelt::call {

namespace {

// Backslashes are escaped as well as quotes, so the closing quote stays unambiguous: a"b becomes
// "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The last branch takes LobbyEnable by elimination; a new alternative needs a branch of its own
// before it.
std::string debug_text(const Moderation& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, moderation::Mute>) return "Mute(" + quoted(a.identity) + ")";
        else if constexpr (std::is_same_v<T, moderation::MuteAll>) return "MuteAll";
        else if constexpr (std::is_same_v<T, moderation::Kick>) return "Kick(" + quoted(a.participant_id) + ")";
        else if constexpr (std::is_same_v<T, moderation::StopMeeting>) return "StopMeeting";
        else if constexpr (std::is_same_v<T, moderation::LobbyAccept>) return "LobbyAccept(" + quoted(a.participant_id) + ")";
        else if constexpr (std::is_same_v<T, moderation::LobbyReject>) return "LobbyReject(" + quoted(a.participant_id) + ")";
        else if constexpr (std::is_same_v<T, moderation::LobbyAcceptAll>) return "LobbyAcceptAll";
        else return std::string("LobbyEnable(") + (a.enabled ? "true" : "false") + ")";
      },
      action);
}

// The string_view comparison is by content, exact and case-sensitive: "FIRE" passes, "fire" and an
// empty name do not.
bool is_reaction(std::string_view name) {
  for (const char* r : kReactions) {
    if (name == r) return true;
  }
  return false;
}

}  // namespace zelt::call
