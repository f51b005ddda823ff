// Runs coroutines of the program on the runtime from a plain test body and
// waits for their results.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace zelt::testing {

// Starts an awaitable on the runtime; the future holds its result (or the
// exception that escaped it).
template <class T>
std::future<T> spawn_future(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime::strand(),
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

// Waits for the awaitable's result however long it takes.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return spawn_future(std::move(task)).get();
}

// The awaitable's result, or nothing when it did not finish within the limit
// (the task goes on in the background).
template <class T>
std::optional<T> run_for(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto future = spawn_future(std::move(task));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Waits for the awaitable's result; throws when it takes longer than 20
// seconds, so a fault fails the test instead of hanging it.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  auto future = spawn_future(std::move(task));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no result within 20 s");
  }
  return future.get();
}

}  // namespace zelt::testing
