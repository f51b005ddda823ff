// One connection attempt of a call: preconnect, signalling, join, chat
// history, media set-up, then the main loop over the stop signal, commands,
// the keep-alive tick, local media events and server events, and the leave.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"
#include "zelt/call/command.hpp"
#include "zelt/call/services.hpp"
#include "zelt/call/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelt::call {

// The meeting an attempt joins: its room id and meeting password.
struct Room {
  std::string id;
  std::optional<std::string> password;
};

// The call's command channel as the attempts borrow it: a command taken from
// the channel but not yet handled when an attempt ends stays here for the
// next attempt.
struct CommandInbox {
  std::shared_ptr<runtime::Channel<Command>> channel;
  std::optional<Command> held;
};

struct AttemptArgs {
  std::filesystem::path folder;
  Room room;
  std::string name;
  StateRef state;
  std::shared_ptr<runtime::Watch<bool>> stop;
  CommandInbox* commands = nullptr;
  Wants* wants = nullptr;
  std::optional<std::string>* session_id = nullptr;
  uint32_t attempt = 0;
};

// The error of a preconnect answer without a signalling server.
inline constexpr const char* kOldServer = "встреча на старом сервере (Jitsi) — пока не поддерживается";

// Runs one attempt: nothing when the user left, else the error text; an
// error marked with `fatal` must not be retried.
boost::asio::awaitable<result<void>> run(const Services& services, AttemptArgs args);

// A whole number of seconds from the server ("pingInterval", "pingTimeout"),
// clamped to 1..300; nothing for any other value, which keeps the default.
std::optional<int64_t> server_seconds(const nlohmann::json& value);

// Whether a signalling URL may carry the join: wss on a host of the
// organisation's domains.
bool is_trusted_signalling_url(const std::string& url);

}  // namespace zelt::call
