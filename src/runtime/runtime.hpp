// The asynchronous runtime: a process-wide Asio io_context run by a small
// pool of threads (network work, the call, uploads), and a blocking pool for
// file work, mixing and conversions. C++20 coroutines throughout.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <utility>

namespace zelt::runtime {

// The io_context, started on first use with its worker threads; it runs for
// the life of the process.
boost::asio::io_context& io();

// The pool for blocking work.
boost::asio::thread_pool& blocking();

// A new strand of the io_context. The steps of a task on a strand never run
// at once on two threads; the branches of an `||` inside it need that, since
// the loser's cancellation is not safe across threads.
inline boost::asio::strand<boost::asio::io_context::executor_type> strand() {
  return boost::asio::make_strand(io());
}

// Starts a coroutine (an awaitable<void>) on a strand of its own without
// waiting for it. An exception escaping it is reported to the error log,
// never rethrown.
template <class Awaitable>
void spawn(Awaitable&& task);

namespace detail {
void report_escape(std::exception_ptr error);
}

template <class Awaitable>
void spawn(Awaitable&& task) {
  boost::asio::co_spawn(strand(), std::forward<Awaitable>(task), [](std::exception_ptr error) {
    if (error) detail::report_escape(error);
  });
}

}  // namespace zelt::runtime
