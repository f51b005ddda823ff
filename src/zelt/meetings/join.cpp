#include "zelt/meetings/join.hpp"

#include "base/coroutine_frames.hpp"
#include "error_log/error_log.hpp"
#include "kimur_video.h"
#include "kimur_window.h"
#include "runtime/runtime.hpp"
#include "zelt/api/rooms.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/call/call.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/login/login.hpp"
#include "zelt/meetings/mini.hpp"
#include "zelt/session/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zelt::meetings {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The process-wide slots of the running call. Each has its own lock and no
// code holds two of them at once.
struct Slots {
  // CALL, and the join generation: both change under this lock, so that the
  // join task's test of its generation and its placing of the call are one
  // step against every join, leave and window destruction.
  std::mutex call_mutex;
  std::shared_ptr<call::Call> call;
  std::atomic<uint64_t> generation{0};

  std::mutex room_mutex;
  std::optional<std::string> room;

  std::mutex state_mutex;
  std::optional<json> state;
  // The generation of the latest join: only its task and pump reach the
  // windows (guarded by state_mutex, like the state they push).
  uint64_t pushing = 0;

  std::mutex share_mutex;
  std::optional<std::string> share;

  std::atomic<shell::App*> app{nullptr};

  // Join tasks still running (each holds the application handle).
  std::atomic<size_t> tasks{0};

  std::mutex hooks_mutex;
  JoinHooks hooks;
};

Slots& slots() {
  static Slots* s = new Slots();  // lives as long as the process: tasks may outlive main
  return *s;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_final(const json& status) { return status.is_string() && call::is_final_status(status.get<std::string>()); }

std::string call_script(const json& state) {
  return "window.kimurZeltCall && window.kimurZeltCall(" + compact(state) + ")";
}

// Sends what one join has for the windows, the state and the chat (either
// may be missing), unless a newer join has begun: the test and the sending
// are one step against the newer join's first push, so a replaced join never
// shows its meeting after the newer one's. False when it was replaced.
bool push_for(shell::App& app, uint64_t generation, const std::optional<json>& state,
              const std::optional<json>& chat = std::nullopt) {
  auto& s = slots();
  std::lock_guard lock(s.state_mutex);
  if (s.pushing != generation) return false;
  if (state) {
    s.state = *state;
    const std::string script = call_script(*state);
    app.eval(kCallLabel, script);
    app.eval(kMeetingsLabel, script);
  }
  if (chat && app.has_window(kCallLabel)) {
    app.eval(kCallLabel, "window.kimurZeltChat && window.kimurZeltChat(" + compact(*chat) + ")");
  }
  return true;
}

// Raises the generation and takes the call out of the slot, under one lock.
std::shared_ptr<call::Call> supersede(uint64_t* generation = nullptr) {
  auto& s = slots();
  std::lock_guard lock(s.call_mutex);
  const auto g = s.generation.fetch_add(1) + 1;
  if (generation) *generation = g;
  return std::exchange(s.call, nullptr);
}

void on_call_window_event(shell::App& app, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Destroyed) return;
  kimur_video_clear();
  forget_mini_frame();
  if (auto call = supersede()) call->leave();
  refresh_menu(app);
  // Still inside the destruction, before the shell looks for a last window.
  if (auto after = join_hooks().call_window_gone) after(app);
}

// Opens the call window, or raises the one there is. The window is titled
// by the meeting it shows, so one that is reused takes the new meeting's title.
void open_call_window(shell::App& app, const std::string& title) {
  const std::string window_title = title.empty() ? "Встреча" : title;
  if (app.has_window(kCallLabel)) {
    app.set_title(kCallLabel, window_title);
    bring_to_front(app, kCallLabel);
    return;
  }
  shell::WindowOptions options;
  options.label = kCallLabel;
  options.page = kCallPage;
  options.title = window_title;
  options.size = {1040, 700};
  options.min_size = shell::Size{520, 400};
  // The window runs an embedded page with the bridge: the shell hands
  // outside links to the system and refuses every other address outside
  // the embedded pages.
  options.bridge = true;
  options.on_event = [&app](shell::WindowEvent event) { on_call_window_event(app, event); };
  auto opened = app.open_window(options);
  if (!opened) {
    error_log::report("zelt", "окно встречи: " + opened.error(), "");
    return;
  }
  bring_to_front(app, kCallLabel);
  app.with_native_view(kCallLabel, [](void* view) {
    if (!view) return;
    if (kimur_video_attach(view, 23.0 / 255, 24.0 / 255, 27.0 / 255) != 1) {
      error_log::report("zelt", "слои видео не подложены под WebView", "");
    }
    kimur_window_watch_visibility(view, &on_call_window_visibility);
  });
  shell::App* expected = nullptr;
  slots().app.compare_exchange_strong(expected, &app);
  refresh_menu(app);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// How long the pump goes on for a call that has left the slot (the user
// left, its window went, the exit stopped it) until its end shows: the
// leave request's own time limit and a little more.
constexpr auto kEndingWait = std::chrono::seconds(20);

// Pushes the call's state every cycle and the chat when it changes, until
// the call's end has been pushed. A newer join silences it at once; a call
// that has left the slot is followed to its end, so that the meetings
// window does not keep showing a left call as running.
asio::awaitable<void> pump(shell::App& app, std::shared_ptr<call::Call> call, uint64_t generation) {
  // The pump pushes into the shell: the exit waits for its last cycle.
  runtime::ExitHold hold;
  const auto every = join_hooks().push_every;
  std::optional<uint64_t> chat_seen;
  std::optional<std::chrono::steady_clock::time_point> left_at;
  bool revealed = false;
  for (;;) {
    co_await sleep_for(every);
    bool superseded = false;
    {
      auto& s = slots();
      std::lock_guard lock(s.call_mutex);
      superseded = s.call != call;
    }
    if (superseded && !left_at) left_at = std::chrono::steady_clock::now();
    const auto cycle = push_cycle(app, *call, generation, chat_seen);
    if (cycle.replaced) co_return;
    const json& status = cycle.snapshot["status"];
    if (!superseded && !revealed && status.is_string() && status == "В встрече") {
      revealed = true;
      if (app.has_window(kCallLabel)) reveal_if_hidden(app, kCallLabel);
      refresh_menu(app);
    }
    if (is_final(status)) co_return;
    if (left_at && std::chrono::steady_clock::now() - *left_at > kEndingWait) co_return;
  }
}

json joining_state(const std::string& title) {
  return json{{"participants", json::array()}, {"status", "Входим в Zelt…"}, {"title", title}};
}

ZELT_ASIO_FRAME_DELETE_BEGIN
asio::awaitable<void> join_task(shell::App& app, std::string title, api::RoomLink link, uint64_t generation) {
  struct Running {
    Running() { ++slots().tasks; }
    ~Running() { --slots().tasks; }
  } running;
  push_for(app, generation, joining_state(title));

  auto signed_in = co_await logged_in(app, link.origin);
  if (!signed_in) {
    push_for(app, generation,
             json{{"error", signed_in.error()}, {"participants", json::array()}, {"status", "Отключено"},
                  {"title", title}});
    co_return;
  }
  api::ZeltApi service = std::move(signed_in).value();

  std::optional<std::string> share_password;
  if (link.psw) {
    share_password = link.psw;
    auto resolved = co_await api::room_link(service, link);
    if (resolved) {
      link = std::move(resolved).value();
    } else {
      std::fprintf(stderr, "[zelt] /room/link: %s — входим с паролем как есть\n", resolved.error().c_str());
    }
  } else if (link.password) {
    share_password = link.password;
  } else {
    auto found = co_await find_password(service, link.room);
    link.password = found;
    std::fprintf(stderr, "[zelt] пароль комнаты из ссылки не пришёл — %s\n",
                 found ? "нашли в списке встреч" : "входим без пароля");
    share_password = found;
  }
  {
    auto& s = slots();
    std::lock_guard lock(s.share_mutex);
    s.share = api::share_url(link.origin, link.room, share_password);
  }

  std::string name = "Кимур";
  if (auto info = co_await api::user_info(service)) {
    const json& value = info.value();
    if (value.is_object()) {
      const auto it = value.find("name");
      if (it != value.end() && it->is_string()) name = it->get<std::string>();
    }
  }

  const auto hooks = join_hooks();
  const auto dir = data_dir();
  sessions::init(dir);
  json calendar = hooks.calendar_entry ? hooks.calendar_entry(link.room) : json(nullptr);

  std::shared_ptr<call::Call> started;
  {
    auto& s = slots();
    std::lock_guard lock(s.call_mutex);
    if (!app.has_window(kCallLabel)) {
      std::fprintf(stderr, "[zelt] окно встречи закрыто до подключения — не входим\n");
      co_return;
    }
    if (s.generation.load() != generation) co_return;
    // The start only spawns the call's tasks and never waits, so it may run
    // under the lock; a call it replaces is stopped.
    started = hooks.start_call ? hooks.start_call(service, link, title, name, dir / "zelt-calls", calendar)
                               : call::start(service, link, title, name, dir / "zelt-calls", calendar);
    if (auto old = std::exchange(s.call, started)) old->leave();
  }
  co_await pump(app, started, generation);
  refresh_menu(app);
}
ZELT_ASIO_FRAME_DELETE_END

}  // namespace

void set_join_hooks(JoinHooks hooks) {
  auto& s = slots();
  std::lock_guard lock(s.hooks_mutex);
  s.hooks = std::move(hooks);
}

JoinHooks join_hooks() {
  auto& s = slots();
  std::lock_guard lock(s.hooks_mutex);
  return s.hooks;
}

void join(shell::App& app, api::RoomLink link, std::string title) {
  uint64_t generation = 0;
  if (auto old = supersede(&generation)) old->leave();
  {
    auto& s = slots();
    std::lock_guard lock(s.room_mutex);
    s.room = link.room;
  }
  {
    // From here on only this join's states reach the windows.
    auto& s = slots();
    std::lock_guard lock(s.state_mutex);
    s.state.reset();
    s.pushing = generation;
  }
  open_call_window(app, title);
  if (app.has_window(kMeetingsLabel)) {
    std::thread([&app] { app.close_window(kMeetingsLabel); }).detach();
  }
  runtime::spawn(join_task(app, std::move(title), std::move(link), generation));
}

PushCycle push_cycle(shell::App& app, const call::Call& call, uint64_t generation,
                     std::optional<uint64_t>& chat_seen) {
  PushCycle cycle{call.snapshot(), false};
  std::optional<json> chat;
  auto [version, messages] = call.chat();
  if (version != chat_seen) chat = std::move(messages);
  cycle.replaced = !push_for(app, generation, cycle.snapshot, chat);
  if (!cycle.replaced && chat) chat_seen = version;
  return cycle;
}

void push_again(shell::App& app) {
  std::optional<json> state;
  uint64_t generation = 0;
  {
    auto& s = slots();
    std::lock_guard lock(s.state_mutex);
    state = s.state;
    generation = s.pushing;
  }
  if (!state) return;
  // Pushed as the join it belongs to: nothing once a newer join has begun.
  runtime::spawn([&app, state = std::move(state), generation]() -> asio::awaitable<void> {
    push_for(app, generation, state);
    co_return;
  });
}

bool show_call(shell::App& app) {
  if (!app.has_window(kCallLabel)) return false;
  if (in_mini()) {
    // Leaving mini mode waits for the event loop's answers, and the shell
    // may call this on the main thread (a reopen): a thread of its own does it.
    run_mini([&app] { set_mini(app, false); });
  } else {
    bring_to_front(app, kCallLabel);
  }
  return true;
}

bool in_call_room(const std::string& room_id) {
  const auto room = call_room();
  return room && *room == room_id;
}

std::optional<std::string> call_room() {
  auto& s = slots();
  std::shared_ptr<call::Call> call;
  {
    std::lock_guard lock(s.call_mutex);
    call = s.call;
  }
  // An ended call stays in the slot until the window goes or the next join,
  // but the user is no longer in its room.
  if (!call || call->ended()) return std::nullopt;
  std::lock_guard lock(s.room_mutex);
  return s.room;
}

void leave_before_exit() {
  auto call = supersede();
  if (!call) return;
  call->leave();
  const auto deadline = std::chrono::steady_clock::now() + join_hooks().exit_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_final(call->snapshot()["status"])) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void refresh_menu(shell::App& app) {
  // The agenda's update, set by the application (the agenda builds on this module).
  auto update = join_hooks().update_menu;
  if (!update) return;
  runtime::spawn([&app, update]() -> asio::awaitable<void> {
    update(app);
    co_return;
  });
}

void bring_to_front(shell::App& app, const std::string& label) {
  app.with_native_view(label, [](void* view) {
    if (view) kimur_window_bring_front(view, false);
  });
}

void reveal_if_hidden(shell::App& app, const std::string& label) {
  app.with_native_view(label, [](void* view) {
    if (view) kimur_window_bring_front(view, true);
  });
}

asio::awaitable<std::optional<std::string>> find_password(const api::ZeltApi& api, std::string room_id) {
  using namespace asio::experimental::awaitable_operators;
  auto [owned, history] =
      co_await (api::owned_rooms(api, 0, 200) && api::meeting_history(api, 0, 200));
  if (owned) {
    const json& rooms = owned.value().is_object() ? owned.value().value("rooms", json()) : json();
    if (rooms.is_array()) {
      for (const auto& room : rooms) {
        if (!room.is_object()) continue;
        const auto id = room.find("room");
        if (id == room.end() || !id->is_string() || *id != room_id) continue;
        const auto password = room.find("password");
        if (password != room.end() && password->is_string()) co_return password->get<std::string>();
        break;
      }
    }
  }
  if (history) {
    const json& meetings = history.value().is_object() ? history.value().value("meetings", json()) : json();
    if (meetings.is_array()) {
      for (const auto& meeting : meetings) {
        if (!meeting.is_object()) continue;
        const auto id = meeting.find("roomId");
        if (id == meeting.end() || !id->is_string() || *id != room_id) continue;
        const auto password = meeting.find("userRoomPassword");
        if (password != meeting.end() && password->is_string()) co_return password->get<std::string>();
        break;
      }
    }
  }
  co_return std::nullopt;
}

std::shared_ptr<call::Call> current_call() {
  auto& s = slots();
  std::lock_guard lock(s.call_mutex);
  return s.call;
}

bool with_call(const std::function<void(call::Call&)>& fn) {
  auto& s = slots();
  std::lock_guard lock(s.call_mutex);
  if (!s.call) return false;
  fn(*s.call);
  return true;
}

std::shared_ptr<call::Call> take_call() { return supersede(); }

std::optional<json> last_state() {
  auto& s = slots();
  std::lock_guard lock(s.state_mutex);
  return s.state;
}

std::optional<std::string> share_link() {
  auto& s = slots();
  std::lock_guard lock(s.share_mutex);
  return s.share;
}

shell::App* call_app() { return slots().app.load(); }

size_t running_joins() { return slots().tasks.load(); }

}  // namespace zelt::meetings
