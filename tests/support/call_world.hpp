// An in-memory conferencing service for tests of the call task: a scripted
// preconnect, signalling connections over pipes with a server that records
// every envelope and answers requests, a recording media engine and a
// back-off clock that only records.
#pragma once

#include "support/pipe_transport.hpp"
#include "zelt/call/call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zelt::testing {

using nlohmann::json;

// Waits (polling) until the condition holds; false after 5 seconds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// One signalling connection as the server sees it.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // A reply rule: the envelope to push for a request, or nothing to stay silent.
  using Rule = std::function<std::optional<json>(const json& request)>;

  explicit ServerConnection(std::map<std::string, Rule> rules);

  // Starts answering the client's requests.
  void serve_in_background();

  Pipe pipe;

  // Every envelope the client sent, in order.
  std::vector<json> received() const;
  std::vector<json> received(const std::string& event) const;
  std::vector<json> media(const std::string& method) const;

  void push(const std::string& event, json payload) { pipe.push_json({{"event", event}, {"payload", std::move(payload)}}); }
  void media_out(json payload) { push("media-out", std::move(payload)); }

  static json reply(const json& request, json payload) {
    return {{"event", request["event"].get<std::string>() + "-response"},
            {"requestId", request["requestId"]},
            {"payload", std::move(payload)}};
  }
  static json error(const json& request, json payload) {
    return {{"event", "error"}, {"requestId", request["requestId"]}, {"payload", std::move(payload)}};
  }

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<ServerConnection> self);

  std::map<std::string, Rule> m_rules;
  mutable std::mutex m_mutex;
  std::vector<json> m_received;
};

// A media engine that records what the attempt asks of it.
class FakeMedia final : public call::MediaEngine {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<call::Command> commands;
    // The pinned set as each video subscription found it, in order.
    std::vector<std::set<std::string>> pinned;
    runtime::Channel<std::string> local_events;  // shared by the engines of all attempts
    call::AttemptPort* port = nullptr;
  };
  explicit FakeMedia(std::shared_ptr<Log> log, call::AttemptContext context)
      : m_log(std::move(log)), m_context(context) {
    std::lock_guard lock(m_log->mutex);
    m_log->port = context.port;
  }

  boost::asio::awaitable<result<void>> setup() override { note("setup"); co_return ok(); }
  boost::asio::awaitable<std::unique_ptr<call::LocalEvent>> next_local() override;
  boost::asio::awaitable<result<void>> handle_local(std::unique_ptr<call::LocalEvent> event) override;
  boost::asio::awaitable<result<void>> on_media(const std::string& method, const json&) override {
    note("media " + method);
    co_return ok();
  }
  boost::asio::awaitable<result<void>> subscribe_audio() override { note("subscribe_audio"); co_return ok(); }
  boost::asio::awaitable<result<void>> subscribe_video() override;
  boost::asio::awaitable<result<void>> joined(const json&) override { note("joined"); co_return ok(); }
  boost::asio::awaitable<result<void>> command(call::Command command) override;
  void apply_volumes() override { note("apply_volumes"); }
  void note_mute_all() override { note("note_mute_all"); }
  boost::asio::awaitable<void> leave() override { note("leave"); co_return; }

 private:
  void note(std::string call) {
    std::lock_guard lock(m_log->mutex);
    m_log->calls.push_back(std::move(call));
  }
  std::shared_ptr<Log> m_log;
  call::AttemptContext m_context;
};

class FakeService final : public call::ServiceClient {
 public:
  using Answer = outcome::basic_result<json, call::ServiceError, outcome::policy::terminate>;
  boost::asio::awaitable<Answer> preconnect(std::string room_id, json body) override;
  std::optional<std::string> token() const override { return "bearer-1"; }

  // Answers for the next preconnects, in order; once used up, the default.
  void script(std::vector<Answer> answers);
  json default_answer;
  std::vector<std::pair<std::string, json>> requests() const;

 private:
  mutable std::mutex m_mutex;
  std::deque<Answer> m_script;
  std::vector<std::pair<std::string, json>> m_requests;
};

class FakeSessions final : public call::SessionIds {
 public:
  std::map<std::string, std::string> read() override {
    std::lock_guard lock(mutex);
    return stored;
  }
  void save(const std::string& room, const std::string& id) override {
    std::lock_guard lock(mutex);
    stored[room] = id;
  }
  std::mutex mutex;
  std::map<std::string, std::string> stored;
};

// The whole in-memory world of one test.
class World {
 public:
  // `second`: the length of one protocol second in this world.
  explicit World(std::chrono::milliseconds second = std::chrono::milliseconds(40));
  ~World();

  call::Services services();
  std::shared_ptr<call::Call> start(call::Room room = {"room-1", "pw"});

  // The n-th signalling connection (0 first), waiting for it to open.
  std::shared_ptr<ServerConnection> connection(size_t n);
  size_t connection_count() const;

  // Rules for requests on connections opened from now on.
  std::map<std::string, ServerConnection::Rule> rules;

  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeMedia::Log> media = std::make_shared<FakeMedia::Log>();

  // Back-off waits asked for, with the status at that moment.
  std::vector<std::pair<int64_t, std::string>> sleeps() const;
  // While held, back-off waits do not end until released (or stopped).
  void hold_sleeps();
  void release_sleeps();

  std::vector<std::string> media_calls() const;
  std::shared_ptr<call::Call> call;

 private:
  std::chrono::milliseconds m_second;
  std::shared_ptr<runtime::Watch<bool>> m_ended;  // true once the call task has ended
  // The call as soon as start() has it: the call task may reach its first
  // back-off before start() returns.
  std::promise<std::shared_ptr<call::Call>> m_started;
  std::shared_future<std::shared_ptr<call::Call>> m_started_future = m_started.get_future().share();
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<ServerConnection>> m_connections;
  std::vector<std::pair<int64_t, std::string>> m_sleeps;
  std::shared_ptr<runtime::Watch<bool>> m_sleep_gate = std::make_shared<runtime::Watch<bool>>(true);
};

// The join answer of the in-memory server.
json join_answer(const std::string& session_id);

}  // namespace zelt::testing
