// An in-memory message socket for tests of the signalling client: the test
// plays the server on one end, the client gets a Transport on the other.
#pragma once

#include "runtime/channels.hpp"
#include "support/run_sync.hpp"
#include "zelt/next/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>

namespace zelt::testing {

class Pipe {
 public:
  Pipe();

  // The client's end.
  std::shared_ptr<next::Transport> transport() const;

  // The server's sends.
  void push_text(std::string text);
  void push_json(const nlohmann::json& value);
  void push_binary(std::string bytes);
  void push_close(std::string reason);
  void push_end();

  // The next frame the client wrote (parsed), nothing once the client closed.
  boost::asio::awaitable<std::optional<nlohmann::json>> next_written();
  std::optional<nlohmann::json> try_written();

  // Whether the client tore the socket down.
  bool closed_by_client() const;

  // Writes from the client fail from now on.
  void break_writes();

  struct Shared;

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace zelt::testing
