/*
 * Runs one attempt at being in a meeting, from the first service request until the user leaves or
 * an error ends it. start_up goes step by step through preconnect, the signalling socket, join,
 * chat history and media set-up, giving way to the stop signal during the network steps. main_loop
 * then handles one thing at a time: the stop signal, user commands, the keep-alive tick, media
 * engine events and server events. Its waits only fill member slots, which the next turn inspects.
 * Meeting data goes into the shared State under its mutex. An ok result means that the user left.
 */
#include "zelt/call/attempt.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "dev_env/dev_env.hpp"
#include "error_log/error_log.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/conference.hpp"
#include "zelt/api/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>

namespace zelt::call {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const json& member(const json& value, const char* key) { return json_member(value, key); }
const std::string* text_member(const json& value, const char* key) { return json_text(value, key); }

// A text member of a service answer: at the top level, else inside "data".
std::optional<std::string> answer_field(const json& answer, const char* key) {
  if (auto value = api::field(answer, key)) return std::string(*value);
  return std::nullopt;
}

// Log form of an optional text: an absent one prints as None, while VIEWER prints with JSON
// quotes, so a missing value and the text None stay distinct. The replace handler matters because
// dump would otherwise throw on invalid UTF-8.
std::string quoted_or_none(const std::optional<std::string>& text) {
  if (!text) return "None";
  return json(*text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The stop signal as one attempt sees it: any change since the attempt
// started, or true, means the user left.
class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<runtime::Watch<bool>> watch)
      : m_watch(std::move(watch)), m_seen(m_watch->version()) {}

  // The version test catches a stop that was set and cleared again between two looks, which get()
  // alone would miss.
  bool requested() const { return m_watch->get() || m_watch->version() != m_seen; }

  asio::awaitable<void> wait() const {
    if (m_watch->get()) co_return;
    co_await m_watch->changed(m_seen);
  }

 private:
  std::shared_ptr<runtime::Watch<bool>> m_watch;
  uint64_t m_seen;
};

// Runs an operation as its own task and waits for it or for the stop signal,
// whichever comes first; nothing when the stop came first (the operation then
// finishes on its own and its result is dropped). The operation must own
// everything it uses.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const StopSignal& stop, asio::awaitable<T> operation) {
  // Shared by the waiter and the detached task: after a stop the waiter is gone, but the task
  // still has a slot to send its late result into.
  auto slot = std::make_shared<runtime::Oneshot<T>>();
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<runtime::Oneshot<T>> slot, asio::awaitable<T> op) -> asio::awaitable<void> {
        try {
          slot->send(co_await std::move(op));
        } catch (...) {
          slot->drop();
        }
      }(slot, std::move(operation)),
      asio::detached);
  // The || operator cancels the loser and returns a variant, in which index 1 is the stop.
  // Cancelling receive() does not cancel the spawned task, which runs on.
  auto outcome = co_await (slot->receive() || stop.wait());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The preconnect request body; gcc 12 cannot build these initializer
// lists inside a coroutine, so the request bodies are made here.
json preconnect_body(const std::string& password) {
  return json{{"password", password},
              {"zeltNextMigration",
               {{"b2bBaseRoomSupport", true},
                {"demoRoomBaseSupport", true},
                {"demoRoomVersionSupport", 2},
                {"mediaWithoutAutoSubscribeSupport", true},
                {"webinarSpeakerSupport", true},
                {"webinarViewerSupport", true},
                {"sdkRoomSupport", true},
                {"quonclassRoomSupport", false}}}};
}

json join_payload(const std::string& password, const std::string& name,
                  const std::optional<std::string>& session_id, const std::optional<std::string>& token) {
  return json{{"password", password},
              {"participantName", name},
              {"sessionId", session_id ? json(*session_id) : json(nullptr)},
              {"zeltToken", token ? json(*token) : json(nullptr)},
              {"supportedFeatures", json::object()},
              {"isSilent", false}};
}

// {key: value}.
json one(const char* key, json value) {
  json out = json::object();
  out[key] = std::move(value);
  return out;
}

json history_payload() { return json{{"pageKey", nullptr}, {"limit", 100}}; }

json ping_message(int64_t rtt) {
  // The timestamp comes from the same now_ms clock that on_event uses when the pong brings it
  // back, so both must stay in the same unit. rtt is the last measured round trip, 0 until the
  // first usable pong.
  return json{{"method", "rtc:ping"}, {"ping_req", {{"timestamp", now_ms()}, {"rtt", rtt}}}};
}

json devices_none() {
  return json{{"cameras", nullptr}, {"mics", json::array()}, {"speakers", json::array()}};
}

// The media of an attempt when no media engine is wired: nothing to publish
// or receive, empty device lists.
class NoMedia final : public MediaEngine {
 public:
  asio::awaitable<result<void>> setup() override { co_return ok(); }
  asio::awaitable<std::unique_ptr<LocalEvent>> next_local() override {
    // A timer at the end of time: the wait ends only by cancellation, when another wait of the
    // main loop wins. as_tuple delivers that as a value rather than an exception.
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return nullptr;
  }
  asio::awaitable<result<void>> handle_local(std::unique_ptr<LocalEvent>) override { co_return ok(); }
  asio::awaitable<result<void>> on_media(const std::string&, const json&) override { co_return ok(); }
  asio::awaitable<result<void>> subscribe_audio() override { co_return ok(); }
  asio::awaitable<result<void>> subscribe_video() override { co_return ok(); }
  asio::awaitable<result<void>> joined(const json&) override { co_return ok(); }
  asio::awaitable<result<void>> command(Command c) override {
    // Someone may be waiting on the reply, so an empty list is sent. The other commands are
    // accepted and dropped, which keeps the call going without media.
    if (auto* devices = std::get_if<command::Devices>(&c); devices && devices->reply) {
      devices->reply->send(devices_none());
    }
    co_return ok();
  }
  void apply_volumes() override {}
  void note_mute_all() override {}
  asio::awaitable<void> leave() override { co_return; }
};

// Tells a refusal that a retry cannot change from a passing one. The payload may be the code
// itself or an object holding it: "KICKED" and {"code": "KICKED"} both give true, while "TIMEOUT",
// a numeric code or no code gives false. The comparison is exact, including case.
bool is_final_join_error(const json& error_payload) {
  static const std::array<std::string_view, 5> codes = {"FORBIDDEN", "NOT_FOUND", "CLOSED", "KICKED",
                                                        "BANNED"};
  const json* code = nullptr;
  if (error_payload.is_string()) {
    code = &error_payload;
  } else if (const json& c = member(error_payload, "code"); c.is_string()) {
    code = &c;
  }
  if (!code) return false;
  const auto& text = code->get_ref<const std::string&>();
  return std::find(codes.begin(), codes.end(), text) != codes.end();
}

// One attempt, alive for the length of run(). It is also the port handed to the media engine,
// which can send through media() and queue work through defer(). Its own fields are used without a
// lock; the State behind m_state is guarded by a mutex.
class Attempt final : public AttemptPort {
 public:
  Attempt(const Services& services, AttemptArgs& args)
      : m_services(services), m_args(args), m_state(args.state), m_stop(args.stop) {}

  asio::awaitable<result<void>> run();

  // AttemptPort
  asio::awaitable<result<void>> media(json message) override {
    co_return co_await m_connection->media(std::move(message));
  }
  // Queued rather than run here: main_loop takes it on a later turn, so a deferred command does
  // not start inside the handling of another one.
  void defer(Command command) override { m_deferred.push_back(std::move(command)); }

 private:
  asio::awaitable<result<void>> start_up(bool& left);
  asio::awaitable<result<void>> main_loop();
  asio::awaitable<result<void>> leave();
  asio::awaitable<result<void>> on_tick();
  asio::awaitable<result<void>> on_event(const json& envelope);
  asio::awaitable<result<void>> on_rtc_join(const json& payload);
  asio::awaitable<result<void>> on_command(Command command);
  asio::awaitable<result<void>> subscribe_all();

  // Waits of the main loop; each stores what it received, so that nothing is
  // lost when another source wins the turn.
  asio::awaitable<void> wait_command();
  asio::awaitable<void> wait_tick(asio::steady_timer& timer);
  asio::awaitable<void> wait_local();
  asio::awaitable<void> wait_event();
  asio::awaitable<void> wait_forever();

  // Call with m_state->mutex held, and do not use the reference after releasing it. The blocks
  // below also end each lock before a co_await, since a suspended coroutine that held the mutex
  // could stall other threads.
  State& locked_state() { return m_state->value; }

  // A server event has reached the main loop: it is kept for its turn, and
  // the server counts as alive from now.
  void take_event(json event) {
    m_event = std::move(event);
    m_last_event = Clock::now();
  }

  const Services& m_services;
  AttemptArgs& m_args;
  StateRef m_state;
  StopSignal m_stop;

  // Declared before the engine, so the engine, which sends through the
  // connection, goes first.
  std::shared_ptr<next::NextConnection> m_connection;
  std::shared_ptr<next::Events> m_events;
  std::unique_ptr<MediaEngine> m_engine;

  bool m_webinar_viewer = false;
  std::optional<std::string> m_group_id;
  std::deque<Command> m_deferred;
  bool m_tick_enabled = false;
  std::chrono::nanoseconds m_tick_period{};
  Clock::time_point m_next_tick{};
  // In whole seconds; on_tick multiplies it by m_services.second. The 30 applies until rtc:join
  // supplies a usable value.
  int64_t m_ping_timeout = 30;
  int64_t m_rtt = 0;
  // When the main loop last took a server event; the keep-alive's silence is
  // measured from it.
  Clock::time_point m_last_event{};

  // What the waits have received and not yet handled.
  std::unique_ptr<LocalEvent> m_local;
  bool m_local_closed = false;
  // A single slot: wait_event and main_loop refill it only when it is empty, so a waiting event is
  // not overwritten.
  std::optional<json> m_event;
  bool m_events_ended = false;
};

asio::awaitable<result<void>> run_attempt(const Services& services, AttemptArgs& args) {
  Attempt attempt(services, args);
  co_return co_await attempt.run();
}

// left tells two kinds of ok apart: either the user left during start-up, which ends the run, or
// the meeting is joined and main_loop takes over.
asio::awaitable<result<void>> Attempt::run() {
  bool left = false;
  auto started = co_await start_up(left);
  if (!started) co_return started;
  if (left) co_return ok();
  co_return co_await main_loop();
}

asio::awaitable<result<void>> Attempt::start_up(bool& left) {
  const Room& room = m_args.room;
  const std::string password = room.password.value_or("");

  // 1. Preconnect: where is the meeting's signalling server?
  json body = preconnect_body(password);
  using Preconnected = outcome::basic_result<json, ServiceError, outcome::policy::terminate>;
  // The lambda has no captures: arguments passed by value live in the coroutine's frame, while
  // captures would die with the temporary lambda, possibly before the detached task finished.
  auto pre = co_await unless_stopped<Preconnected>(
      m_stop, [](std::shared_ptr<ServiceClient> service, std::string id, json body) -> asio::awaitable<Preconnected> {
        co_return co_await service->preconnect(std::move(id), std::move(body));
      }(m_services.service, room.id, std::move(body)));
  if (!pre) {
    left = true;
    co_return ok();
  }
  if (pre->has_error()) {
    const ServiceError& e = pre->error();
    // A 4xx answer (no such room, no access) does not change on a retry.
    if (e.status >= 400 && e.status < 500) co_return fail(fatal(e.text));
    co_return fail(e.text);
  }
  const json& answer = pre->value();

  const auto connector = answer_field(answer, "connectorUrl");
  const auto title = answer_field(answer, "roomTitle");
  const auto room_type = answer_field(answer, "roomType");
  const auto role = answer_field(answer, "participantRole");
  std::fprintf(stderr, "[zelt] preconnect: тип %s, роль %s, %s\n", error_log::printable(quoted_or_none(room_type)).c_str(),
               error_log::printable(quoted_or_none(role)).c_str(),
               error_log::printable(api::redacted(answer), error_log::kCleanLimit).c_str());
  if (!connector) co_return fail(kOldServer);

  // An absent optional never equals a string, so a missing type or role gives false here.
  m_webinar_viewer = room_type == "WEBINAR" && role == "VIEWER";
  {
    std::lock_guard lock(m_state->mutex);
    State& s = locked_state();
    if (title) s.title = *title;
    s.webinar_viewer = m_webinar_viewer;
    // Filled only when empty, so that a status learned earlier survives a reconnect.
    if (m_webinar_viewer && s.webinar_status.empty()) s.webinar_status = "waiting";
  }
  set_status(*m_state, "Сигналинг…");

  // The join carries the token and the meeting password: only a TLS
  // connection to one of the organisation's hosts may receive it.
  if (!is_trusted_signalling_url(*connector)) {
    co_return fail(fatal("сервер сигналинга вне организации или без TLS: " + *connector));
  }

  // 2. The signalling WebSocket.
  using Opened = result<next::NextConnection::Opened>;
  auto opened = co_await unless_stopped<Opened>(
      m_stop, [](SignallingConnector connect, std::string url, std::string id) -> asio::awaitable<Opened> {
        co_return co_await connect(std::move(url), std::move(id));
      }(m_services.connect, *connector, room.id));
  if (!opened) {
    left = true;
    co_return ok();
  }
  if (!*opened) co_return fail(opened->error());
  m_connection = opened->value().connection;
  m_events = opened->value().events;

  // 3. Join. A stop that came before it ends the attempt at once: the server
  // has not heard of this participant yet.
  if (m_stop.requested()) {
    left = true;
    co_return ok();
  }
  const auto token = m_services.service->token();
  json join = join_payload(password, m_args.name, *m_args.session_id, token);
  using Answer = next::NextConnection::Answer;
  auto request = [](std::shared_ptr<next::NextConnection> c, std::string event,
                    std::optional<json> payload) -> asio::awaitable<Answer> {
    co_return co_await c->request_answer(std::move(event), std::move(payload));
  };
  // The join's own task starts on this strand at once and takes the writer
  // before anything else can, so a "leave" sent after it follows it on the
  // wire.
  auto joined = co_await unless_stopped<Answer>(m_stop, request(m_connection, "join", std::move(join)));
  if (!joined) {
    // The join is out: the server may seat the participant, so it is told
    // that the participant left.
    (void)co_await leave();
    left = true;
    co_return ok();
  }
  if (!joined->value) {
    if (is_final_join_error(joined->error_payload)) co_return fail(fatal(joined->value.error()));
    co_return fail(joined->value.error());
  }
  const json& reply = joined->value.value();

  const json& participant = member(reply, "participant");
  // The id is written back through the pointer and saved per room, so that a later join can
  // present it again.
  if (const std::string* sid = text_member(participant, "sessionId")) {
    *m_args.session_id = *sid;
    if (m_services.sessions) m_services.sessions->save(room.id, *sid);
  }
  if (m_args.attempt != 0) std::fprintf(stderr, "[zelt] переподключились (попытка %u)\n", m_args.attempt);
  const std::string* own_id = text_member(participant, "participantId");
  if (m_webinar_viewer) {
    std::fprintf(stderr, "[zelt] вебинар: %s\n",
                 error_log::printable(api::redacted(member(reply, "webinar")), error_log::kCleanLimit).c_str());
  }
  const json& group = member(reply, "participantGroup");
  if (const std::string* g = text_member(group, "groupId")) m_group_id = *g;
  {
    std::lock_guard lock(m_state->mutex);
    State& s = locked_state();
    if (own_id) s.identity = *own_id;
    // The permissions come at the top of the answer; some servers put them
    // into the own participant's record instead.
    const json& permissions = member(reply, "permissions");
    // Null stands for absent here, so "permissions": null also falls back to the participant's
    // record.
    s.permissions = permissions.is_null() ? member(participant, "permissions") : permissions;
    const json& lobby = member(member(reply, "settings"), "lobbyEnabled");
    s.lobby_enabled = lobby.is_boolean() && lobby.get<bool>();
    const json& members = member(group, "participants");
    if (members.is_array()) {
      for (const json& m : members) {
        if (const std::string* id = text_member(m, "participantId")) s.participant_info[*id] = m;
      }
    }
    // Written after the list, so the answer's own participant record replaces the copy that the
    // group list may hold under the same id.
    if (own_id) s.participant_info[*own_id] = participant;
  }
  std::fprintf(stderr, "[zelt] join: meetingId %s, группа %s\n",
               error_log::printable(member(reply, "meetingId").dump(-1, ' ', false, json::error_handler_t::replace)).c_str(),
               error_log::printable(quoted_or_none(m_group_id)).c_str());
  if (!m_group_id) co_return fail("в ответе join нет participantGroup.groupId");
  m_connection->set_group_id(m_group_id);

  // 4. Chat history: the last 100 messages.
  auto history = co_await unless_stopped<Answer>(
      m_stop, request(m_connection, "get-chat-messages", history_payload()));
  if (!history) {
    (void)co_await leave();
    left = true;
    co_return ok();
  }
  // History is optional: a failure is logged and the attempt goes on, unlike a failed join.
  if (!history->value) {
    std::fprintf(stderr, "[zelt] история чата: %s\n", error_log::printable(history->value.error(), error_log::kCleanLimit).c_str());
  } else {
    std::lock_guard lock(m_state->mutex);
    State& s = locked_state();
    std::vector<ChatMessage> messages;
    const json& list = member(history->value.value(), "messages");
    if (list.is_array()) {
      for (const json& m : list) {
        if (auto message = chat_message(m, s.identity)) messages.push_back(std::move(*message));
      }
    }
    // Oldest first. Messages with equal times keep the server's order, which a plain sort would
    // not promise.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.at < b.at; });
    for (auto& m : messages) s.add_chat(std::move(m));
  }
  set_status(*m_state, "Вошли, ждём медиа…");

  // 5. Media set-up.
  AttemptContext context{m_state, m_args.stop, m_args.folder, m_args.wants, this};
  // An unset factory and a factory that returns null both end in NoMedia, so main_loop and
  // on_command can use m_engine without a check.
  m_engine = m_services.media ? m_services.media(context) : nullptr;
  if (!m_engine) m_engine = std::make_unique<NoMedia>();
  auto media_ready = co_await m_engine->setup();
  if (!media_ready) co_return media_ready;

  // The developer's forced drop is disabled in this build.
  (void)dev_env::var("KIMUR_ZELT_DROP_AFTER");
  co_return ok();
}

// Also called from start_up before an engine exists, hence the null check on m_engine. The server
// is told first and the engine closed after it; the result is ok even when the request fails.
asio::awaitable<result<void>> Attempt::leave() {
  if (m_connection) {
    // The answer does not matter: the user is leaving either way.
    (void)co_await m_connection->request("leave", std::nullopt);
  }
  if (m_engine) co_await m_engine->leave();
  co_return ok();
}

// Parks a wait whose source has nothing to offer. It must not return early: any finished wait ends
// the || group in main_loop, which would then spin.
asio::awaitable<void> Attempt::wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Attempt::wait_command() {
  CommandInbox& inbox = *m_args.commands;
  // A held command must be served before another is received, or it would be overwritten. A closed
  // channel is parked as well, since a receive that returned at once would wake main_loop again
  // and again.
  if (!m_deferred.empty() || inbox.held || !inbox.channel->is_open()) co_return co_await wait_forever();
  auto command = co_await inbox.channel->receive();
  if (command) inbox.held = std::move(*command);
}

asio::awaitable<void> Attempt::wait_tick(asio::steady_timer& timer) {
  if (!m_tick_enabled) co_return co_await wait_forever();
  // Set afresh for each wait, because on_tick moves m_next_tick while the timer itself stays the
  // same.
  timer.expires_at(m_next_tick);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Attempt::wait_local() {
  if (m_local || m_local_closed) co_return co_await wait_forever();
  auto event = co_await m_engine->next_local();
  if (event) {
    m_local = std::move(event);
  } else {
    m_local_closed = true;
  }
}

asio::awaitable<void> Attempt::wait_event() {
  if (m_event || m_events_ended) co_return co_await wait_forever();
  auto event = co_await m_events->receive();
  if (event) {
    take_event(std::move(*event));
  } else {
    m_events_ended = true;
  }
}

// Each turn collects what is ready, sleeps if nothing is, and otherwise handles one item. It
// returns ok only through leave(); a failed handler or a closed event stream ends the attempt with
// an error.
asio::awaitable<result<void>> Attempt::main_loop() {
  asio::steady_timer tick_timer(co_await asio::this_coro::executor);
  // Silence is counted from here, so the time spent in start_up does not count against the server.
  m_last_event = Clock::now();
  std::mt19937 random(std::random_device{}());
  CommandInbox& inbox = *m_args.commands;

  for (;;) {
    // What is ready without waiting.
    if (!inbox.held && m_deferred.empty()) {
      if (auto c = inbox.channel->try_receive()) inbox.held = std::move(*c);
    }
    if (!m_event && !m_events_ended) {
      if (auto e = m_events->try_receive()) {
        take_event(std::move(*e));
      } else if (!m_events->is_open()) {
        // Values sent before the close are still there to take.
        if (auto late = m_events->try_receive()) {
          take_event(std::move(*late));
        } else {
          m_events_ended = true;
        }
      }
    }
    // The positions match the case numbers of the switch below, so an entry cannot move without
    // its case. Index 2 is never chosen.
    std::array<bool, 6> ready = {
        m_stop.requested(),
        !m_deferred.empty() || inbox.held.has_value(),
        false,  // the developer's deadline is never armed
        m_tick_enabled && Clock::now() >= m_next_tick,
        m_local != nullptr,
        m_event.has_value() || m_events_ended,
    };

    if (std::none_of(ready.begin(), ready.end(), [](bool r) { return r; })) {
      // The waits leave their results in members, so the outcome of the || is ignored and the loop
      // looks at the sources anew. Several may have become ready by then.
      co_await (m_stop.wait() || wait_command() || wait_tick(tick_timer) || wait_local() || wait_event());
      continue;
    }

    // Serve one ready source, starting the search at a random one so that no
    // source starves the others.
    const size_t first = std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random);
    size_t chosen = 0;
    for (size_t k = 0; k < ready.size(); ++k) {
      chosen = (first + k) % ready.size();
      if (ready[chosen]) break;
    }

    result<void> outcome = ok();
    switch (chosen) {
      case 0:
        co_return co_await leave();
      case 1: {
        Command command = [&] {
          // Deferred commands go before the held one, so the camera and sharing restored by
          // on_rtc_join precede what the user has asked for since.
          if (!m_deferred.empty()) {
            Command c = std::move(m_deferred.front());
            m_deferred.pop_front();
            return c;
          }
          Command c = std::move(*inbox.held);
          inbox.held.reset();
          return c;
        }();
        outcome = co_await on_command(std::move(command));
        break;
      }
      case 3:
        outcome = co_await on_tick();
        break;
      case 4:
        outcome = co_await m_engine->handle_local(std::move(m_local));
        m_local.reset();
        break;
      case 5: {
        // An event still in the slot is served before the end of the stream is reported, so what
        // arrived before the close has been handled by the time this failure is returned.
        if (!m_event) co_return fail("сигналинг закрыт сервером");
        json envelope = std::move(*m_event);
        m_event.reset();
        outcome = co_await on_event(envelope);
        break;
      }
      default:
        break;
    }
    if (!outcome) co_return outcome;
  }
}

asio::awaitable<result<void>> Attempt::on_tick() {
  const auto now = Clock::now();
  // After a late turn the schedule restarts from now instead of firing a burst. With a period of
  // 5, a tick due at 100 and served at 103 is next due at 105; served at 112, it is next due at
  // 117.
  m_next_tick += m_tick_period;
  if (m_next_tick <= now) m_next_tick = now + m_tick_period;

  // Only events that reach this loop count: replies to requests and frames
  // the reader drops do not show that the server still sends events.
  const auto silent = now - m_last_event;
  // With m_services.second at one real second and the default limit, a silence of 30.5 seconds
  // fails and the integer division reports it as 30; exactly 30 still passes.
  if (silent > m_ping_timeout * m_services.second) {
    const auto seconds = silent / m_services.second;
    co_return fail("сервер не отвечает " + std::to_string(seconds) + " с");
  }
  co_return co_await m_connection->media(ping_message(m_rtt));
}

// Audio goes first, and its failure skips the video. This runs on rtc:join and again on each
// participants update, so the engine must accept repeated calls.
asio::awaitable<result<void>> Attempt::subscribe_all() {
  auto audio = co_await m_engine->subscribe_audio();
  if (!audio) co_return audio;
  co_return co_await m_engine->subscribe_video();
}

// Fills the state, arms the keep-alive, queues the camera and sharing to restore, then subscribes.
// The status changes to being in the meeting only once the subscriptions have succeeded, and the
// engine's joined() comes last.
asio::awaitable<result<void>> Attempt::on_rtc_join(const json& payload) {
  const json& join = member(payload, "join");
  {
    std::lock_guard lock(m_state->mutex);
    State& s = locked_state();
    conference::apply_rtc_join(s, payload, m_args.name, now_ms());
    const std::string* identity = text_member(member(join, "participant"), "identity");
    std::fprintf(stderr, "[zelt] rtc:join: identity %s, своя %s\n", identity ? error_log::printable(*identity).c_str() : "—",
                 error_log::printable(s.identity).c_str());
  }

  // The server's keep-alive: the first tick at once, then one every period.
  if (auto interval = server_seconds(member(join, "pingInterval"))) {
    m_tick_period = *interval * m_services.second;
    m_next_tick = Clock::now();
    m_tick_enabled = true;
  }
  if (auto timeout = server_seconds(member(join, "pingTimeout"))) m_ping_timeout = *timeout;

  // A reconnected call restores camera and sharing before new commands.
  if (m_args.wants->camera_on) m_deferred.push_back(command::Camera{true});
  if (m_args.wants->screen) m_deferred.push_back(command::ShareScreen{m_args.wants->screen});

  auto subscribed = co_await subscribe_all();
  if (!subscribed) co_return subscribed;
  set_status(*m_state, "В встрече");
  co_return co_await m_engine->joined(payload);
}

// A server event is an envelope with a name and a payload. Media messages are nested one level
// deeper: the name is media-out and the payload carries its own method.
asio::awaitable<result<void>> Attempt::on_event(const json& envelope) {
  const std::string* name = text_member(envelope, "event");
  const std::string event = name ? *name : std::string();
  const json& payload = member(envelope, "payload");

  if (event == "media-out") {
    const std::string* m = text_member(payload, "method");
    const std::string method = m ? *m : std::string();
    if (method == "rtc:join") co_return co_await on_rtc_join(payload);
    if (method == "rtc:speakers:changed") {
      std::lock_guard lock(m_state->mutex);
      conference::apply_speakers(locked_state(), payload);
      co_return ok();
    }
    if (method == "rtc:participants:update") {
      {
        std::lock_guard lock(m_state->mutex);
        conference::apply_participants_update(locked_state(), payload);
      }
      co_return co_await subscribe_all();
    }
    if (method == "rtc:pong") {
      const json& stamp = member(member(payload, "pong_resp"), "lastPingTimestamp");
      std::optional<int64_t> sent = json_i64(stamp);
      // The stamp may come back as a floating-point number. Casting a double outside the int64
      // range is undefined, so NaN, infinity and values beyond 9.2e18, just under the type's
      // limit, are ignored and the old round trip is kept.
      if (!sent && stamp.is_number_float()) {
        const double value = stamp.get<double>();
        if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18) sent = static_cast<int64_t>(value);
      }
      // A ping stamped 1000 whose pong is handled at 1042 gives 42, which the next ping carries.
      if (sent) m_rtt = now_ms() - *sent;
      co_return ok();
    }
    if (method == "rtc:track:subscription:allowed") co_return ok();
    if (conference::is_media_method(method)) co_return co_await m_engine->on_media(method, payload);
    std::fprintf(stderr, "[zelt] ← %s\n", error_log::printable(method).c_str());
    co_return ok();
  }

  if (event != "chat-message") {
    std::fprintf(stderr, "[zelt] ← %s: %s\n", error_log::printable(event).c_str(),
                 error_log::printable(api::redacted(payload), 300).c_str());
  }
  // The fatal mark sets an eviction apart from a closed connection, which main_loop reports as a
  // plain failure.
  if (event == "evicted") co_return fail(fatal("вас удалили из встречи"));
  if (conference::is_state_event(event)) {
    std::lock_guard lock(m_state->mutex);
    conference::apply_event(locked_state(), event, envelope);
  }
  co_return ok();
}

// Carries out one user command. Failed chat, hand and moderation requests are reported and the
// attempt goes on; a failed reaction, video subscription or engine command is returned and so ends
// the attempt in main_loop. Chat, hands and reactions enter the state before they are sent, so
// they show without waiting for the server.
asio::awaitable<result<void>> Attempt::on_command(Command c) {
  if (auto* chat = std::get_if<command::SendChat>(&c)) {
    const std::string body(text::trim(chat->text));
    if (body.empty()) co_return ok();
    {
      std::lock_guard lock(m_state->mutex);
      State& s = locked_state();
      s.add_chat(ChatMessage{"", s.name, s.identity, body, now_ms(), true});
    }
    auto sent = co_await m_connection->request("send-chat-message", one("messageText", body));
    if (!sent) {
      std::fprintf(stderr, "[zelt] чат: сообщение не отправлено: %s\n", sent.error().c_str());
      std::lock_guard lock(m_state->mutex);
      // The message added above is not taken back; this note is what records the failure in the
      // state.
      locked_state().error_note(conference::kChatFailed);
    }
    co_return ok();
  }

  if (auto* hand = std::get_if<command::RaiseHand>(&c)) {
    {
      std::lock_guard lock(m_state->mutex);
      State& s = locked_state();
      if (hand->up) {
        s.hands.insert(s.identity);
      } else {
        s.hands.erase(s.identity);
      }
    }
    auto sent = co_await m_connection->request("update-hand-status", one("handUp", hand->up));
    if (!sent) std::fprintf(stderr, "[zelt] рука: %s\n", sent.error().c_str());
    co_return ok();
  }

  if (auto* react = std::get_if<command::React>(&c)) {
    if (!is_reaction(react->name)) co_return ok();
    {
      std::lock_guard lock(m_state->mutex);
      State& s = locked_state();
      s.reactions.push_back(Reaction{s.identity, react->name, now_ms()});
    }
    co_return co_await m_connection->send("send-reaction", one("reaction", react->name),
                                          m_connection->next_id());
  }

  if (auto* moderate = std::get_if<command::Moderate>(&c)) {
    std::fprintf(stderr, "[zelt] организатор: %s\n", debug_text(moderate->action).c_str());
    // The engine is told before the message goes out, whether or not sending it then succeeds.
    if (std::holds_alternative<moderation::MuteAll>(moderate->action)) m_engine->note_mute_all();
    conference::Outgoing out = conference::moderation_message(moderate->action);
    result<void> done = ok();
    if (out.kind == conference::Outgoing::Kind::Media) {
      done = co_await m_connection->media(std::move(*out.payload));
    } else {
      auto answer = co_await m_connection->request(out.event, std::move(out.payload));
      if (!answer) done = fail(answer.error());
    }
    if (!done) {
      std::fprintf(stderr, "[zelt] организатор: не получилось: %s\n", done.error().c_str());
      std::lock_guard lock(m_state->mutex);
      locked_state().error_note(conference::kModerationFailed);
    } else if (auto* lobby = std::get_if<moderation::LobbyEnable>(&moderate->action)) {
      std::lock_guard lock(m_state->mutex);
      // The flag changes only after the request has succeeded, unlike the raised hand, which is
      // set in advance.
      locked_state().lobby_enabled = lobby->enabled;
    }
    co_return ok();
  }

  if (auto* volume = std::get_if<command::SetVolume>(&c)) {
    // A value that is not a number would poison every later product of volumes.
    if (!std::isfinite(volume->value)) co_return ok();
    {
      std::lock_guard lock(m_state->mutex);
      State& s = locked_state();
      // No identity means the volume of the whole meeting, otherwise that of one participant. The
      // lock is released before apply_volumes, so the engine is free to take it.
      if (volume->identity) {
        s.volumes[*volume->identity] = volume->value;
      } else {
        s.meeting_volume = volume->value;
      }
    }
    m_engine->apply_volumes();
    co_return ok();
  }

  if (auto* pinned = std::get_if<command::SetPinned>(&c)) {
    {
      std::lock_guard lock(m_state->mutex);
      // The new set replaces the old one, and duplicate keys collapse. subscribe_video then runs
      // with the new pins already in the state.
      locked_state().pinned = std::set<std::string>(pinned->keys.begin(), pinned->keys.end());
    }
    co_return co_await m_engine->subscribe_video();
  }

  // Mic, Camera, ShareScreen, Devices and SelectDevice belong to the media.
  co_return co_await m_engine->command(std::move(c));
}

}  // namespace

// Reads a duration sent by the server. Zero, negative values and whatever json_i64 cannot read
// give nothing, so a tick period cannot become 0 and fire without pause. Large values are cut: 25
// stays 25, 900 becomes 300.
std::optional<int64_t> server_seconds(const json& value) {
  auto n = json_i64(value);
  if (!n || *n <= 0) return std::nullopt;
  return std::min<int64_t>(*n, 300);
}

// Accepts a wss URL whose host is an organisation domain or a subdomain of one. The dot test
// refuses names that merely end alike: for the domain example.org, rtc.example.org has '.' at
// index 15 - 11 - 1 = 3 and passes, while badexample.org has 'd' at index 2 and does not. A URL
// that cannot be parsed gives false.
bool is_trusted_signalling_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "wss") return false;
  std::string host = parsed->encoded_host().decode();
  // Only the host is lowercased, so the entries of kOrganisationDomains must be lowercase to
  // match.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (std::string_view domain : settings::kOrganisationDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// args is taken by value, so it lives in this coroutine's frame while Attempt keeps a reference to
// it. services is only referenced, and the caller must keep it alive until the attempt ends.
asio::awaitable<result<void>> run(const Services& services, AttemptArgs args) {
  co_return co_await run_attempt(services, args);
}

}  // namespace zelt::call
