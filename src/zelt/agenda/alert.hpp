// The meeting-start alert: a small card in the top right corner of the
// primary monitor with the meeting's subject and time and two buttons, join
// now or later. The agenda opens it and leaves the meeting in its pending slot.
#pragma once

#include "shell/shell.hpp"
#include "zelt/app/router.hpp"

#include <string>

namespace zelt::agenda {

inline constexpr const char* kAlertLabel = "meeting-alert";
inline constexpr const char* kAlertPage = "meeting-alert.html";
inline constexpr int kAlertWidth = 360, kAlertHeight = 118;

// Opens the alert with the page's query ("subject=…&when=…"), replacing an
// alert that is still open. Any thread but the main one; the window is
// built on the main thread.
void show_alert(shell::App& app, const std::string& query);

// The page's commands "/join" and "/dismiss". Returns at once.
void alert_command(shell::App& app, const app::CommandUrl& url);

// Where the alert goes (logical pixels): 16 points from the right edge and
// 12 below the top edge of the primary monitor.
shell::Point alert_position(const shell::Monitor& primary);

}  // namespace zelt::agenda
