// The asynchronous runtime: a process-wide Asio io_context run by a small
// pool of threads (network work, the call, uploads), and a blocking pool for
// file work, mixing and conversions. C++20 coroutines throughout.
//
// At exit the program first waits for the work that must not be cut short
// (ExitHold), then stops the runtime: its threads finish what they run and
// end, and only then do the libraries' own threads (media pipelines) stop,
// so that nothing runs while the process tears down.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <utility>

namespace zelt::runtime {

// The io_context, started on first use with its worker threads; it runs
// until stop().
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

// Work that the process's exit waits for: a call that is still ending, a
// recording whose last write or conversion is still to come. A task keeps
// one for as long as that work runs.
class ExitHold {
 public:
  ExitHold();
  ~ExitHold();
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
};

// How many ExitHolds are kept now.
size_t holds();

// Waits until no ExitHold is kept; false when some still are at the deadline.
bool wait_for_holds(std::chrono::steady_clock::time_point deadline);

// A step of stop(), run after the runtime's threads have ended, given
// stop()'s deadline; false when it could not stop what it owns by then.
// (The media engine stops its pipelines.)
using StopStep = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
void at_stop(StopStep step);

// Ends the runtime for the process's exit: the io_context and the blocking
// pool stop taking work, their threads end once the handlers they run now
// return, then the steps of at_stop run in the order given. True when every
// thread has ended by the deadline and every step succeeded; false means
// something of ours may still run, and the process must end without its
// destructors. Called once, by the exit.
bool stop(std::chrono::steady_clock::time_point deadline);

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
