/*
 * Runs a call task against an in-memory server. World hands out services whose connect step builds
 * a ServerConnection on a pipe, starts its answering loop and opens the client on the pipe's other
 * end. Envelopes, preconnects, media calls and back-off waits are recorded under mutexes, so a
 * test can read them while the call runs. One media log serves the engines of all attempts, and
 * `rules` and the scripted preconnect answers decide what the call gets back.
 */
#include "support/call_world.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelt::testing {

namespace asio = boost::asio;

// The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
json join_answer(const std::string& session_id) {
  return json::parse(R"({"participant": {"participantId": "me-id", "sessionId": ")" + session_id + R"("},
    "permissions": {"canMuteParticipant": true},
    "settings": {"lobbyEnabled": true},
    "participantGroup": {"groupId": "group-1", "participants": [{"participantId": "b-id", "name": "Борис"}]},
    "meetingId": "meeting-1"})");
}

ServerConnection::ServerConnection(std::map<std::string, Rule> rules) : m_rules(std::move(rules)) {}

// The object must already be owned by a shared_ptr, or shared_from_this() throws.
void ServerConnection::serve_in_background() { runtime::spawn(serve(shared_from_this())); }

// Static, with the owner passed by value: the coroutine frame holds `self`, so the references
// below stay valid even after the test drops the connection.
asio::awaitable<void> ServerConnection::serve(std::shared_ptr<ServerConnection> self) {
  auto& pipe = self->pipe;
  auto& m_mutex = self->m_mutex;
  auto& m_received = self->m_received;
  auto& m_rules = self->m_rules;
  for (;;) {
    auto request = co_await pipe.next_written();
    if (!request) co_return;
    {
      // The lock ends before a rule runs or anything is awaited, so a rule may itself call
      // received().
      std::lock_guard lock(m_mutex);
      m_received.push_back(*request);
    }
    const std::string event = (*request)["event"];
    // These two are recorded but get no answer. The check comes before the rule lookup, so a rule
    // under either name never runs.
    if (event == "media-in" || event == "send-reaction") continue;
    std::optional<json> answer;
    if (auto rule = m_rules.find(event); rule != m_rules.end()) {
      // A rule replaces the built-in answer, also for "join"; if it returns nothing, the request
      // stays unanswered.
      answer = rule->second(*request);
    } else if (event == "join") {
      answer = reply(*request, join_answer("session-1"));
    } else if (event == "get-chat-messages") {
      answer = reply(*request, json{{"messages", json::array()}});
    } else {
      answer = reply(*request, json::object());
    }
    if (answer) pipe.push_json(*answer);
  }
}

std::vector<json> ServerConnection::received() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

std::vector<json> ServerConnection::received(const std::string& event) const {
  std::vector<json> out;
  for (const auto& e : received()) {
    if (e["event"] == event) out.push_back(e);
  }
  return out;
}

std::vector<json> ServerConnection::media(const std::string& method) const {
  std::vector<json> out;
  for (const auto& e : received("media-in")) {
    // A payload without a method counts as having an empty one, so it is left out unless `method`
    // is empty.
    if (e["payload"].value("method", "") == method) out.push_back(e);
  }
  return out;
}

namespace {

// Carries a name that a test put into the log's `local_events` from next_local() to
// handle_local().
class NamedEvent final : public call::LocalEvent {
 public:
  explicit NamedEvent(std::string name) : name(std::move(name)) {}
  std::string name;
};

std::string command_name(const call::Command& c) {
  // Indexed by the variant's position, so the order must follow the alternatives of call::Command:
  // index 2 is recorded as "command ShareScreen". A new alternative needs its name at the same
  // place.
  static const char* names[] = {"Mic",      "Camera",    "ShareScreen", "Devices",   "SelectDevice", "SendChat",
                                "RaiseHand", "React",    "Moderate",    "SetVolume", "SetPinned"};
  return names[c.index()];
}

}  // namespace

asio::awaitable<std::unique_ptr<call::LocalEvent>> FakeMedia::next_local() {
  auto name = co_await m_log->local_events.receive();
  if (!name) co_return nullptr;
  co_return std::make_unique<NamedEvent>(*name);
}

asio::awaitable<result<void>> FakeMedia::handle_local(std::unique_ptr<call::LocalEvent> event) {
  // The cast relies on next_local() creating nothing but NamedEvent.
  const std::string name = static_cast<NamedEvent&>(*event).name;
  note("local " + name);
  // The name "failed" lets a test break an attempt from the media side; other names succeed.
  // Either way the event has been noted first.
  if (name == "failed") co_return fail("медиа оборвалось (подписчик)");
  co_return ok();
}

asio::awaitable<result<void>> FakeMedia::subscribe_video() {
  std::set<std::string> pinned;
  {
    std::lock_guard lock(m_context.state->mutex);
    // Copied under the state's lock and stored later under the log's, so the two locks are never
    // held together.
    pinned = m_context.state->value.pinned;
  }
  // note() locks the log's mutex itself, so it has to come before the lock below; the mutex is not
  // recursive.
  note("subscribe_video");
  std::lock_guard lock(m_log->mutex);
  m_log->pinned.push_back(std::move(pinned));
  co_return ok();
}

asio::awaitable<result<void>> FakeMedia::command(call::Command command) {
  note("command " + command_name(command));
  // The real engine keeps the user's wishes for the next attempt.
  if (auto* camera = std::get_if<call::command::Camera>(&command)) m_context.wants->camera_on = camera->on;
  if (auto* share = std::get_if<call::command::ShareScreen>(&command)) m_context.wants->screen = share->wish;
  // The asker gets its device list through the command's own reply, here at once and with a single
  // microphone.
  if (auto* devices = std::get_if<call::command::Devices>(&command)) {
    devices->reply->send(json{{"mics", json::array({"m"})}});
  }
  {
    std::lock_guard lock(m_log->mutex);
    m_log->commands.push_back(command);
  }
  co_return ok();
}

// Takes scripted answers from the front, then falls back to `default_answer`: with two scripted,
// the third request gets the default. The request is recorded in both cases. Nothing is awaited
// under the lock.
asio::awaitable<FakeService::Answer> FakeService::preconnect(std::string room_id, json body) {
  std::lock_guard lock(m_mutex);
  m_requests.emplace_back(room_id, body);
  if (!m_script.empty()) {
    Answer next = std::move(m_script.front());
    m_script.pop_front();
    co_return next;
  }
  co_return Answer(outcome::success(default_answer));
}

void FakeService::script(std::vector<Answer> answers) {
  std::lock_guard lock(m_mutex);
  // Appended behind answers not yet used, so several script() calls add up.
  for (auto& a : answers) m_script.push_back(std::move(a));
}

std::vector<std::pair<std::string, json>> FakeService::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

World::World(std::chrono::milliseconds second) : m_second(second) {
  service->default_answer = json{{"connectorUrl", "wss://zelt-stand.kimur.ru/next"},
                                 {"roomTitle", "Планёрка"},
                                 {"roomType", "MEETING"},
                                 {"participantRole", "PARTICIPANT"}};
}

// Each wait gives up after 5 seconds and the teardown goes on, so a stuck call delays a test but
// does not hang it.
World::~World() {
  if (call) {
    call->leave();
    // Let the call task finish before the world it uses goes away.
    eventually([&] {
      const auto status = call->snapshot()["status"];
      return status == "Вы вышли из встречи" || status == "Отключено";
    });
    // The status turns final a moment before the call task lets go of this
    // world's services: wait for its end too.
    eventually([&] { return m_ended && m_ended->get(); });
    call.reset();
  }
}

call::Services World::services() {
  call::Services s;
  s.service = service;
  s.sessions = sessions;
  s.connect = [this](std::string url, std::string room) -> asio::awaitable<result<next::NextConnection::Opened>> {
    (void)url;
    // The connection copies `rules` here, so later changes reach only later connections.
    auto server = std::make_shared<ServerConnection>(rules);
    server->serve_in_background();
    auto opened = next::NextConnection::open(server->pipe.transport(), room, m_second);
    {
      std::lock_guard lock(m_mutex);
      // Listed only once the opening has returned, whether it succeeded or failed, so connection()
      // does not hand out one that is still opening.
      m_connections.push_back(server);
    }
    co_return opened;
  };
  auto log = media;
  s.media = [log](call::AttemptContext context) { return std::make_unique<FakeMedia>(log, context); };
  s.sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
    {
      // Blocks until start() has published the call. Neither lock is held yet, so sleeps() and
      // connection_count() stay usable meanwhile.
      auto started = m_started_future.get();
      std::lock_guard lock(m_mutex);
      std::lock_guard state_lock(started->state()->mutex);
      m_sleeps.emplace_back(delay.count(), started->state()->value.status);
    }
    auto gate = m_sleep_gate;
    // The version is read before the value: a release that falls between the check and the wait
    // then counts as a change already made and is not missed. With the gate open, the back-off
    // ends without any delay.
    const auto seen = gate->version();
    if (!gate->get()) co_await gate->changed(seen);
  };
  s.second = m_second;
  return s;
}

std::shared_ptr<call::Call> World::start(call::Room room) {
  call::StartOptions options;
  // The hook records nothing; it is used to get hold of `ended`, which the destructor waits on.
  options.recording = [this](const std::filesystem::path&, const std::string&, const json&, call::StateRef,
                             std::shared_ptr<runtime::Watch<bool>> ended) { m_ended = std::move(ended); };
  call = call::start(services(), std::move(room), "Встреча", "Анна", "/nonexistent/zelt-calls", nullptr,
                     std::move(options));
  // Releases a back-off waiting for the call. A promise takes one value, so a World can start only
  // one call.
  m_started.set_value(call);
  return call;
}

std::shared_ptr<ServerConnection> World::connection(size_t n) {
  // A time-out marks the test as failed but does not stop it, so the caller may get a null
  // pointer.
  EXPECT_TRUE(eventually([&] { return connection_count() > n; })) << "connection " << n;
  std::lock_guard lock(m_mutex);
  return n < m_connections.size() ? m_connections[n] : nullptr;
}

size_t World::connection_count() const {
  std::lock_guard lock(m_mutex);
  return m_connections.size();
}

std::vector<std::pair<int64_t, std::string>> World::sleeps() const {
  std::lock_guard lock(m_mutex);
  return m_sleeps;
}

void World::hold_sleeps() { m_sleep_gate->set(false); }
void World::release_sleeps() { m_sleep_gate->set(true); }

std::vector<std::string> World::media_calls() const {
  std::lock_guard lock(media->mutex);
  return media->calls;
}

}  // namespace zelt::testing
