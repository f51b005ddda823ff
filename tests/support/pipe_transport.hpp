// An in-memory message socket for tests of the signalling client: the test
// plays the server on one end, the client gets a Transport on the other.
#pragma once

#include "runtime/channels.hpp"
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

// Starts an awaitable on the runtime; the future holds its result.
template <class T>
std::future<T> spawn_future(boost::asio::awaitable<T> task);

// Runs an awaitable on the runtime and waits for its result on this thread;
// throws when it takes longer than 20 seconds, so a fault fails the test
// instead of hanging it.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  auto future = spawn_future(std::move(task));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no result within 20 s");
  }
  return future.get();
}

}  // namespace zelt::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

template <class T>
std::future<T> zelt::testing::spawn_future(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime::io(),
      [](std::shared_ptr<std::promise<T>> promise, boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(task));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      }(promise, std::move(task)),
      boost::asio::detached);
  return future;
}
