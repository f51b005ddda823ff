// The handle of the one running call and the call's start. The handle holds
// the shared state, the stop signal and the sending end of the command
// channel; the call task holds the receiving ends and runs one connection
// attempt after another, with a growing pause, until the call ends.
#pragma once

#include "runtime/channels.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/room_link.hpp"
#include "zelt/call/attempt.hpp"
#include "zelt/call/command.hpp"
#include "zelt/call/services.hpp"
#include "zelt/call/snapshot.hpp"
#include "zelt/call/state.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::call {

class Call {
 public:
  Call(StateRef state, std::shared_ptr<runtime::Watch<bool>> stop,
       std::shared_ptr<runtime::Channel<Command>> commands, VideoLookup video);
  // Dropping the last handle stops the call.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void raise_hand(bool up);
  void set_camera(bool on);
  void share_screen(std::optional<std::string> wish);
  void select_device(std::string kind, std::string id);
  void send_chat(std::string text);
  void react(std::string name);
  void moderate(Moderation action);
  // Clamps the value to 0..2; a value that is not a finite number is ignored.
  void set_volume(std::optional<std::string> identity, double value);
  void set_pinned(std::vector<std::string> keys);

  // Posts any command (the call window posts Mic and Devices this way). A
  // command for a call that has ended is dropped.
  void post(Command command);

  // Ends the call: sends true on the stop signal.
  void leave();

  // The chat version and the chat list, read under one lock.
  std::pair<uint64_t, nlohmann::json> chat() const;

  // The state as the call page renders it.
  nlohmann::json snapshot() const;

  // Whether the call has ended (its status is final).
  bool ended() const;

  const StateRef& state() const { return m_state; }
  const std::shared_ptr<runtime::Watch<bool>>& stop() const { return m_stop; }

 private:
  StateRef m_state;
  std::shared_ptr<runtime::Watch<bool>> m_stop;
  std::shared_ptr<runtime::Channel<Command>> m_commands;
  VideoLookup m_video;
};

// The statuses of an ended call: "Вы вышли из встречи" and "Отключено".
bool is_final_status(std::string_view status);

// One connection attempt; `run` unless a test puts another in its place.
using AttemptRunner = std::function<boost::asio::awaitable<result<void>>(AttemptArgs)>;

// The recording's metadata writer, started with the call: the call folder,
// the room id, the calendar entry, the state and the watch that turns true
// when the call has ended.
using RecordingStarter = std::function<void(const std::filesystem::path& folder, const std::string& room_id,
                                            const nlohmann::json& calendar, StateRef state,
                                            std::shared_ptr<runtime::Watch<bool>> ended)>;

struct StartOptions {
  AttemptRunner attempt;       // empty: the real attempt
  RecordingStarter recording;  // empty: the call's metadata writer (record_meta)
};

// Builds the state and the handle, claims the call folder "call-{unix
// seconds}" under `dir` (the next free number when that is taken), starts
// the recording's metadata writer and spawns the call task.
std::shared_ptr<Call> start(Services services, Room room, std::string title, std::string name,
                            std::filesystem::path dir, nlohmann::json calendar, StartOptions options = {});

// The call of the program: the services of program_services on the signed-in
// service handle, the meeting of the room link.
std::shared_ptr<Call> start(api::ZeltApi api, api::RoomLink link, std::string title, std::string name,
                            std::filesystem::path dir, nlohmann::json calendar);

// The back-off before reconnection attempt `attempt` (1, 2, …): 2, 4, 8, then
// 10 seconds.
std::chrono::seconds backoff(uint32_t attempt);

}  // namespace zelt::call
