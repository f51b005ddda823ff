// The call page's commands ("kimur-cmd://zelt-call/…"): the user's actions on
// the running call, the call window's mini mode and destruction, the video
// layout report and the answers that come back through page callbacks.
#pragma once

#include "shell/shell.hpp"
#include "zelt/app/router.hpp"
#include "zelt/call/command.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelt::meetings {

// Carries out one command of the call page; returns at once and never waits
// for the event loop.
void call_command(shell::App& app, const app::CommandUrl& url);

// How the commands read their parameters.
namespace params {

// True exactly for the one character "1".
bool switch_on(const std::optional<std::string>& value);
// A decimal number ("1.5", "-2e3", "inf", "nan"); nothing for anything else
// and for values that are not finite.
std::optional<double> number(const std::optional<std::string>& value);
// The value split at every ",", empty pieces dropped.
std::vector<std::string> list(const std::optional<std::string>& value);

}  // namespace params

// The organiser's action of "/moderate"; nothing for an unknown action.
std::optional<call::Moderation> moderation_of(std::string_view action, std::string id);

// What one command asks of the call (the commands that need a call), or
// nothing when the command or its parameters ask nothing of it.
std::optional<call::Command> call_request(const app::CommandUrl& url);

}  // namespace zelt::meetings
