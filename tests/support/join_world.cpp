/*
 * Builds the surroundings of a join test and takes them down again. The constructor installs hooks
 * through which a join runs the real call::start, with scripted_attempt in place of a connection.
 * Both lambdas share the Engine, whose mutex guards the status and the lists that attempts fill
 * and tests read as copies. The destructor ends the calls and waits for the pumps before it resets
 * the hooks, since those are shared by the whole process.
 */
#include "support/join_world.hpp"

#include "support/call_world.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/state.hpp"
#include "zelt/meetings/mini.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zelt::testing {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kServerEnd = "организатор завершил встречу";

asio::awaitable<result<void>> scripted_attempt(std::shared_ptr<JoinWorld::Engine> engine, call::AttemptArgs args) {
  using namespace asio::experimental::awaitable_operators;
  // Copied under the mutex and reported after it is released, so set_status does not run with the
  // lock held.
  std::string status;
  {
    std::lock_guard lock(engine->mutex);
    status = engine->status;
  }
  call::set_status(*args.state, status);
  // The versions are taken before the values are checked, so a set() that falls between the check
  // and the wait still counts as a change.
  uint64_t seen = args.stop->version();
  const uint64_t end_seen = engine->server_end->version();
  if (args.stop->get()) co_return ok();
  if (engine->server_end->get()) co_return fail(call::fatal(kServerEnd));
  for (;;) {
    // The first of the three to complete decides, and the index tells which: 0 is the stop, 1 a
    // command, 2 the server's end.
    auto next = co_await (args.stop->changed(seen) || args.commands->channel->receive() ||
                          engine->server_end->changed(end_seen));
    if (next.index() == 0) co_return ok();
    if (next.index() == 2) co_return fail(call::fatal(kServerEnd));
    auto command = std::move(std::get<1>(next));
    if (!command) co_return ok();
    // Held to the end of this pass only. No co_await follows it, so the coroutine never suspends
    // with the mutex locked.
    std::lock_guard lock(engine->mutex);
    // `devices` points into the command, so the reply must go out before the command is moved into
    // the list.
    if (auto* devices = std::get_if<call::command::Devices>(&*command); devices && engine->answer_devices) {
      devices->reply->send(json{{"cameras", json::array()}, {"mics", json::array({"m1"})}, {"speakers", json::array()}});
    }
    engine->commands.push_back(std::move(*command));
  }
}

}  // namespace

JoinWorld::JoinWorld(std::chrono::milliseconds push_every) {
  app.destroy_events = true;
  sign_in.service().script({{"accept", {"saved-token"}}});
  sign_in.save_plaintext(api::session_json({"saved-token", {}}));
  meetings::JoinHooks hooks;
  hooks.push_every = push_every;
  // `engine = engine` copies the shared pointer instead of capturing this, so the hook does not
  // depend on the world's lifetime.
  hooks.start_call = [engine = engine](api::ZeltApi, api::RoomLink link, std::string title, std::string name,
                                       std::filesystem::path dir, json calendar) {
    call::StartOptions options;
    options.attempt = [engine](call::AttemptArgs args) { return scripted_attempt(engine, std::move(args)); };
    auto call = call::start(call::Services{}, call::Room{link.room, link.password}, title, name, dir, calendar,
                            std::move(options));
    std::lock_guard lock(engine->mutex);
    engine->started.push_back(Started{link, title, name, dir, calendar, call});
    return call;
  };
  meetings::set_join_hooks(hooks);
}

JoinWorld::~JoinWorld() {
  // The slot is the process's: the next test starts without a call.
  if (auto call = meetings::take_call()) call->leave();
  // started() gives a copy, so the mutex is free during the wait and the attempts can still take
  // it.
  for (const auto& s : started()) {
    s.call->leave();
    // A call ended through server_end shows "Отключено" instead of the status of leaving, so
    // either one counts as finished.
    eventually([&] {
      const auto status = s.call->snapshot()["status"];
      return status == "Вы вышли из встречи" || status == "Отключено";
    });
  }
  // The pumps end at their next cycle; they push into this world's shell.
  eventually([] { return meetings::running_joins() == 0; });
  meetings::forget_mini_frame();
  meetings::set_auto_mini(true);
  meetings::set_join_hooks({});
}

void JoinWorld::script(const json& routes) { sign_in.service().script({{"accept", {"saved-token"}}}, routes); }

api::RoomLink JoinWorld::link(const std::string& room, std::optional<std::string> password,
                              std::optional<std::string> psw) const {
  return api::RoomLink{sign_in.origin(), room, std::move(password), std::move(psw)};
}

std::vector<JoinWorld::Started> JoinWorld::started() const {
  std::lock_guard lock(engine->mutex);
  return engine->started;
}

std::vector<call::Command> JoinWorld::commands() const {
  std::lock_guard lock(engine->mutex);
  return engine->commands;
}

std::vector<std::string> JoinWorld::scripts(const std::string& label, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : app.evals_now()) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (e.label == label && e.script.rfind(prefix, 0) == 0) out.push_back(e.script);
  }
  return out;
}

std::vector<json> JoinWorld::pushed(const std::string& label) {
  static const std::string prefix = "window.kimurZeltCall && window.kimurZeltCall(";
  std::vector<json> out;
  for (const auto& script : scripts(label, prefix)) {
    // What follows the prefix is the JSON and one closing parenthesis, hence the extra 1: a rest
    // of `{"a":1})` is parsed as `{"a":1}`.
    out.push_back(json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
  }
  return out;
}

}  // namespace zelt::testing
