// The world of a join test: the real sign-in against the sign-on double (a
// saved session that the service accepts), the service's room, profile and
// password answers scripted on the same double, a recording application
// shell, and a call engine whose connection attempt is scripted: it reports
// the status it is given, records every command and answers the device query.
#pragma once

#include "support/fake_app.hpp"
#include "support/sign_in_world.hpp"
#include "zelt/call/call.hpp"
#include "zelt/meetings/join.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelt::testing {

class JoinWorld {
 public:
  struct Started {
    api::RoomLink link;
    std::string title;
    std::string name;
    std::filesystem::path dir;
    nlohmann::json calendar;
    std::shared_ptr<call::Call> call;
  };
  struct Engine {
    std::mutex mutex;
    std::vector<Started> started;
    std::vector<call::Command> commands;
    std::string status = "В встрече";  // what each attempt reports once it runs
    bool answer_devices = true;
    // Set true: the server ends every running attempt's call (a fatal error).
    std::shared_ptr<runtime::Watch<bool>> server_end = std::make_shared<runtime::Watch<bool>>(false);
  };

  // `push_every`: the pump's pause in this world.
  explicit JoinWorld(std::chrono::milliseconds push_every = std::chrono::milliseconds(150));
  ~JoinWorld();

  // The service's answers besides the sign-on: routes of the double's script.
  void script(const nlohmann::json& routes);
  // A link of the service's origin.
  api::RoomLink link(const std::string& room, std::optional<std::string> password = std::nullopt,
                     std::optional<std::string> psw = std::nullopt) const;

  std::vector<Started> started() const;
  // The organiser ends the meeting: the running calls end with "Отключено".
  void end_by_server() { engine->server_end->set(true); }
  std::vector<call::Command> commands() const;
  // The pushed states that reached a window, parsed.
  std::vector<nlohmann::json> pushed(const std::string& label);
  // The scripts that reached a window and begin with the text.
  std::vector<std::string> scripts(const std::string& label, const std::string& prefix);

  SignInWorld sign_in;
  FakeApp app;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
};

}  // namespace zelt::testing
