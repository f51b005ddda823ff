// Runs a coroutine of the program on the runtime and waits for its result,
// for tests that drive asynchronous code from a plain test body.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace zelt::testing {

namespace detail {
// A future needs a value it can make empty; results of the program have none.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return *boost::asio::co_spawn(zelt::runtime::io(), detail::optional_of(std::move(task)),
                                boost::asio::use_future)
              .get();
}

}  // namespace zelt::testing
