// Joining a meeting and the one call that runs in the process: the join task
// (sign-in, room and password, display name, the call engine's start), the
// state push to the call and meetings windows, and the small operations that
// other parts of the client use on the running call.
#pragma once

#include "shell/shell.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/room_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelt::call {
class Call;
}

namespace zelt::meetings {

inline constexpr const char* kCallLabel = "zelt-call";
inline constexpr const char* kMeetingsLabel = "zelt-meetings";
inline constexpr const char* kCallPage = "zelt-call.html";

// Starts a join and returns at once: stops a running call, opens or raises
// the call window and spawns the join task. Never fails.
void join(shell::App& app, api::RoomLink link, std::string title);

// One cycle of the state pump of join number `generation` (0 before any
// join): the call's snapshot, and its chat when the version differs from the
// one seen (which is updated), sent to the windows unless a newer join has
// begun; then nothing is sent and `replaced` is true.
struct PushCycle {
  nlohmann::json snapshot;
  bool replaced = false;
};
PushCycle push_cycle(shell::App& app, const call::Call& call, uint64_t generation,
                     std::optional<uint64_t>& chat_seen);

// Sends the state pushed last once more, in a task, as long as no newer join
// has begun by then (the call page's "/ready").
void push_again(shell::App& app);

// False when there is no call window; otherwise leaves mini mode or brings
// the window to the front and answers true. Any thread.
bool show_call(shell::App& app);

// Whether a call that has not ended sits in the slot and the latest join
// was for this room.
bool in_call_room(const std::string& room_id);
// The room of the latest join while a call that has not ended sits in the slot.
std::optional<std::string> call_room();

// Stops the current call and waits for its end, at most 1.5 s. Blocks.
void leave_before_exit();

// Rebuilds the agenda menu in a task of its own.
void refresh_menu(shell::App& app);

// Brings the window to the front (only when it is hidden, for the second).
void bring_to_front(shell::App& app, const std::string& label);
void reveal_if_hidden(shell::App& app, const std::string& label);

// The room's password from the user's own rooms, else from the meeting
// history; nothing when neither has it or both requests failed.
boost::asio::awaitable<std::optional<std::string>> find_password(const api::ZeltApi& api, std::string room_id);

// The current call, for the call window's commands and mini mode.
std::shared_ptr<call::Call> current_call();
// Runs the function with the current call while the slot stays locked (the
// call's operations only queue a message); false when there is no call.
bool with_call(const std::function<void(call::Call&)>& fn);
// Takes the call out of the slot (empty afterwards) and raises the join
// generation, so that a join still signing in starts no call.
std::shared_ptr<call::Call> take_call();
// The state pushed last.
std::optional<nlohmann::json> last_state();
// The share link of the latest join.
std::optional<std::string> share_link();
// The application handle kept since the first call window was made.
shell::App* call_app();
// How many join tasks (with their state pumps) are still running.
size_t running_joins();

// What a join calls outside this module; the program's own unless a test or
// a later subsystem puts its own in place.
struct JoinHooks {
  // The call engine's start (service client, link, title, name, recordings
  // directory, calendar entry).
  std::function<std::shared_ptr<call::Call>(api::ZeltApi, api::RoomLink, std::string, std::string,
                                            std::filesystem::path, nlohmann::json)>
      start_call;
  // The calendar entry of a room, or null.
  std::function<nlohmann::json(const std::string& room_id)> calendar_entry;
  // The agenda menu update.
  std::function<void(shell::App&)> update_menu;
  // After the call window's destruction (its call stopped), on the main
  // thread, before the shell looks for a last window: the standalone client
  // brings the meetings window back here.
  std::function<void(shell::App&)> call_window_gone;
  // The pause between two state pushes.
  std::chrono::milliseconds push_every{150};
  // How long leave_before_exit waits for the end of the call.
  std::chrono::milliseconds exit_wait{1500};
};
void set_join_hooks(JoinHooks hooks);
JoinHooks join_hooks();

}  // namespace zelt::meetings
