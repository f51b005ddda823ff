// The recordings window "zelt-recordings": where the user sees the local
// recordings, plays one back, reveals its folder, moves it to the Trash,
// sends it to the minutes service and opens its minutes. This is its native
// side: opening or raising the one window, the handler of its page's
// commands, and the scripts that answer the page.
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "zelt/app/router.hpp"
#include "zelt/recordings/upload.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::recordings {

inline constexpr const char* kWindowLabel = "zelt-recordings";
inline constexpr const char* kLiveDeleteRefused = "Встреча ещё идёт — удалить можно после выхода";
inline constexpr const char* kTrashUnavailable = "Корзина недоступна";
inline constexpr const char* kRevealFailed = "Не удалось показать папку: ";
// What xdg-open says by its status 3: nothing on this desktop opens folders.
inline constexpr const char* kNoFileManager = "нет программы, которая показывает папки";
// The storage time on the minutes service when the page names none.
inline constexpr uint32_t kDefaultKeepFilesDays = 30;

// Opens the window, or gives the open one the focus. Main thread. A window
// that cannot be built is recorded in the error log; nothing else.
void open(shell::App& app);

// Evaluates the script in the window when it is open; drops it otherwise.
// Any thread.
void eval(shell::App& app, const std::string& script);
// The page function's script with the value as its argument, evaluated.
void call_page(shell::App& app, std::string_view function, nlohmann::json value);

// Sends the page the list of recordings.
void push_list(shell::App& app);

// Moves a recording folder to the Trash.
result<void> trash(const std::filesystem::path& folder);

// Shows the folder in the desktop's file manager (xdg-open, handed to the
// desktop) and watches the opener for a few seconds: an error when it could
// not start or ended with a failure within them. Blocks while it watches.
inline constexpr std::chrono::seconds kRevealWatch{10};
result<void> reveal(const std::filesystem::path& folder, std::chrono::seconds watch = kRevealWatch);

// "keepFilesDays" of the send command: an unsigned 32-bit decimal number with
// at most one leading "+"; anything else, or nothing, is 30.
uint32_t keep_files_days(const std::optional<std::string>& text);

// What the window's commands start outside this module; the program's own
// unless a test puts recording ones in place.
struct WindowActions {
  // Shows the folder in the file manager, blocking while it finds out
  // whether that failed.
  std::function<result<void>(const std::filesystem::path&)> reveal;
  std::function<result<void>(const std::filesystem::path&)> trash;
  // The minutes tasks, started on the runtime: the upload of one recording,
  // the summary types for the send form, and opening a recording's minutes
  // (minutes id, recording id).
  std::function<void(shell::App&, std::string id, SendOptions options)> send;
  std::function<void(shell::App&)> summary_types;
  std::function<void(shell::App&, std::string lorvane_id, std::string id)> open_minutes;
};
WindowActions window_actions();

// The page-command handler of the window (host "zelt-recordings"). Returns
// at once: the work runs on a plain thread or on the runtime.
void command(shell::App& app, const app::CommandUrl& url);
void command(shell::App& app, const app::CommandUrl& url, const WindowActions& actions);

// The "/delete" steps for one recording id, blocking.
void delete_recording(shell::App& app, const std::string& id, const WindowActions& actions);

}  // namespace zelt::recordings
