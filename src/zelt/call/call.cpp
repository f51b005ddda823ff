/*
 * Starts a call and keeps it connected until the stop signal or a fatal error ends it. start
 * builds the shared state, the signals and the command channel, gives the Call handle its share
 * and spawns call_task on a strand. The handle then only posts commands, raises the stop signal
 * and reads the state under its mutex, while call_task runs attempts in turn. Each return of
 * call_task goes through finish, which writes the final status, then signals ended, then closes
 * the channel.
 */
#include "zelt/call/call.hpp"

#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/record_meta.hpp"
#include "zelt/recordings/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelt::call {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {
constexpr std::string_view kLeftStatus = "Вы вышли из встречи";
constexpr std::string_view kDisconnectedStatus = "Отключено";
}  // namespace

Call::Call(StateRef state, std::shared_ptr<runtime::Watch<bool>> stop,
           std::shared_ptr<runtime::Channel<Command>> commands, VideoLookup video)
    : m_state(std::move(state)), m_stop(std::move(stop)), m_commands(std::move(commands)), m_video(std::move(video)) {}

// The call task shares the state and channels but holds no Call, so a running call does not keep
// its own handle alive.
Call::~Call() { m_stop->set(true); }

void Call::post(Command command) { (void)m_commands->try_send(std::move(command)); }
void Call::raise_hand(bool up) { post(command::RaiseHand{up}); }
void Call::set_camera(bool on) { post(command::Camera{on}); }
void Call::share_screen(std::optional<std::string> wish) { post(command::ShareScreen{std::move(wish)}); }
void Call::select_device(std::string kind, std::string id) {
  post(command::SelectDevice{std::move(kind), std::move(id)});
}
void Call::send_chat(std::string text) { post(command::SendChat{std::move(text)}); }
void Call::react(std::string name) { post(command::React{std::move(name)}); }
void Call::moderate(Moderation action) { post(command::Moderate{std::move(action)}); }
void Call::set_pinned(std::vector<std::string> keys) { post(command::SetPinned{std::move(keys)}); }

void Call::set_volume(std::optional<std::string> identity, double value) {
  // Checked before the clamp, since std::clamp would let NaN through and turn an infinity into one
  // of the limits.
  if (!std::isfinite(value)) return;
  post(command::SetVolume{std::move(identity), std::clamp(value, 0.0, 2.0)});
}

void Call::leave() { m_stop->set(true); }

std::pair<uint64_t, json> Call::chat() const {
  std::lock_guard lock(m_state->mutex);
  return {m_state->value.chat_version, to_json(m_state->value.chat)};
}

json Call::snapshot() const {
  std::lock_guard lock(m_state->mutex);
  return snapshot_of(m_state->value, m_video, now_ms());
}

bool Call::ended() const {
  std::lock_guard lock(m_state->mutex);
  return is_final_status(m_state->value.status);
}

// The end of a call is recognised by these exact texts, so finish must write the same constants.
bool is_final_status(std::string_view status) { return status == kLeftStatus || status == kDisconnectedStatus; }

std::chrono::seconds backoff(uint32_t attempt) {
  // The cap keeps the shift small however often the call reconnects: attempt 3 gives 8 seconds,
  // attempt 4 gives 16 cut to 10, and attempt 40 is treated as 4.
  const uint32_t power = std::min<uint32_t>(attempt, 4);
  return std::chrono::seconds(std::min<int64_t>(int64_t(1) << power, 10));
}

namespace {

struct CallTask {
  Services services;
  AttemptRunner attempt;
  Room room;
  std::string name;
  std::filesystem::path folder;
  // Keeps the folder marked as the running call's until the call task ends.
  std::shared_ptr<recordings::CallFolder> folder_claim;
  StateRef state;
  std::shared_ptr<runtime::Watch<bool>> stop;
  std::shared_ptr<runtime::Channel<Command>> commands;
  std::shared_ptr<runtime::Watch<bool>> ended;
};

// Writes the final status and lets the recording finish.
void finish(CallTask& task, const std::optional<std::string>& error) {
  {
    // The lock ends with this block, before the ended signal, so whoever wakes on that signal
    // finds the final status already written.
    std::lock_guard lock(task.state->mutex);
    State& s = task.state->value;
    if (error) {
      std::fprintf(stderr, "[zelt] звонок: %s\n", error->c_str());
      error_log::report("zelt", "звонок: " + *error);
      s.status = kDisconnectedStatus;
      s.error = *error;
    } else {
      s.status = kLeftStatus;
    }
    // Clears the live values of the last attempt, which would otherwise stay frozen in the state
    // of an ended call.
    for (auto& [sid, p] : s.participants) {
      p.level = 0;
      p.receiving = false;
    }
    s.camera = false;
    s.sharing = false;
    s.mic.reset();
  }
  task.ended->set(true);
  // Commands posted from now on are dropped.
  task.commands->close();
}

asio::awaitable<void> call_task(std::shared_ptr<CallTask> task) {
  // A call that is ending still closes its connections: the exit waits.
  runtime::ExitHold hold;
  // Declared outside the loop, like the session id and the inbox, so that what one attempt leaves
  // in them reaches the next. Attempts get plain pointers, which stay valid because each attempt
  // is awaited before this frame can end.
  Wants wants;
  std::optional<std::string> session_id;
  if (task->services.sessions) {
    auto stored = task->services.sessions->read();
    if (auto it = stored.find(task->room.id); it != stored.end()) session_id = it->second;
  }
  CommandInbox inbox{task->commands, std::nullopt};
  uint32_t attempt = 0;

  for (;;) {
    AttemptArgs args{task->folder, task->room,      task->name,  task->state, task->stop,
                     &inbox,       &wants,          &session_id, attempt};
    // (Two separate awaits: gcc 12 miscompiles co_await inside ?:.)
    result<void> outcome = ok();
    if (task->attempt) {
      outcome = co_await task->attempt(std::move(args));
    } else {
      outcome = co_await run(task->services, std::move(args));
    }
    if (outcome) {
      finish(*task, std::nullopt);
      co_return;
    }
    const std::string& error = outcome.error();
    if (is_fatal(error)) {
      // The marker comes off first, because its leading zero byte would make the c_str() print in
      // finish come out empty.
      finish(*task, strip_fatal(error));
      co_return;
    }
    // The version is read before the value: a stop raised between the check and the wait below
    // then still differs from seen and ends the pause.
    const uint64_t seen = task->stop->version();
    if (task->stop->get()) {
      // The user left while the attempt was failing.
      finish(*task, strip_fatal(error));
      co_return;
    }

    // Counted up before the pause, so the first reconnection waits backoff(1), 2 seconds, and the
    // next attempt gets the new number in its args.
    ++attempt;
    std::fprintf(stderr, "[zelt] звонок прервался (%s), переподключение, попытка %u\n", error.c_str(), attempt);
    reset_for_reconnect(*task->state, attempt);
    // Whichever finishes first cancels the other; index 0 is the stop signal. Leaving during the
    // pause ends the call without an error, unlike a stop found right after a failed attempt.
    auto waited = co_await (task->stop->changed(seen) || task->services.sleep(backoff(attempt)));
    if (waited.index() == 0) {
      finish(*task, std::nullopt);
      co_return;
    }
  }
}

asio::awaitable<void> default_sleep(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // When the stop signal wins the race this wait is cancelled; as_tuple returns that as an error
  // code instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<Call> start(Services services, Room room, std::string title, std::string name,
                            std::filesystem::path dir, json calendar, StartOptions options) {
  // One reading serves both the state and the folder, so the two agree: 1700000000123 ms claims
  // the folder for second 1700000000.
  const int64_t started_ms = now_ms();
  auto state = std::make_shared<SharedState>();
  state->value.title = std::move(title);
  state->value.status = "Подключаемся…";
  state->value.started_ms = started_ms;

  // The folder is the call's alone: another call in the same second, or an
  // old folder under the same name, makes it take the next number.
  auto folder_claim = recordings::claim_call_folder(dir, started_ms / 1000);
  const std::filesystem::path folder = folder_claim->path();

  auto ended = std::make_shared<runtime::Watch<bool>>(false);
  if (options.recording) {
    // A replacement writer gets only the path, so the folder claim is then held by the call task
    // alone.
    options.recording(folder, room.id, calendar, state, ended);
  } else {
    // The metadata writer holds the claim too: the folder stays the call's
    // until the tracks have been compressed.
    runtime::spawn(record_meta(folder_claim, room.id, calendar, state, ended));
  }

  auto stop = std::make_shared<runtime::Watch<bool>>(false);
  auto commands = std::make_shared<runtime::Channel<Command>>();
  // services.video is copied here, before services is moved into the task below.
  auto call = std::make_shared<Call>(state, stop, commands, services.video);

  if (!services.sleep) services.sleep = default_sleep;
  auto task = std::make_shared<CallTask>(CallTask{std::move(services), std::move(options.attempt), std::move(room),
                                                  std::move(name), folder, std::move(folder_claim), state, stop,
                                                  commands, ended});
  // The call runs on its own strand, so the waits of its main loop never run
  // at the same time as each other.
  asio::co_spawn(runtime::strand(), call_task(std::move(task)), [](std::exception_ptr error) {
    if (error) runtime::detail::report_escape(error);
  });
  return call;
}

std::shared_ptr<Call> start(api::ZeltApi api, api::RoomLink link, std::string title, std::string name,
                            std::filesystem::path dir, json calendar) {
  Room room{std::move(link.room), std::move(link.password)};
  return start(program_services(std::move(api)), std::move(room), std::move(title), std::move(name), std::move(dir),
               std::move(calendar));
}

}  // namespace zelt::call
