// The runtime's end at the process's exit, each case in a process of its own
// (the runtime is the process's and stops once): the exit waits for the
// work that keeps a hold, joins every thread of the runtime before its stop
// steps run, and says so when a thread does not end in time.
#include "runtime/runtime.hpp"
#include "support/rerun.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs the case in a child; in the child, runs it and ends the process with
// its outcome, without the destructors a stopped runtime no longer needs.
template <class Case>
void in_own_process(Case body) {
  if (zelt::testing::rerun_value()) {
    body();
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto run = zelt::testing::rerun_current_test("runtime-exit", 60s);
  ASSERT_TRUE(run.status) << run.err;
  EXPECT_EQ(*run.status, 0) << run.err;
}

TEST(RuntimeExit, WaitsForHeldWorkThenJoinsEveryThreadBeforeItsSteps) {
  in_own_process([] {
    const size_t before = threads_now();
    std::atomic<bool> finished{false};
    std::atomic<size_t> threads_at_step{0};
    std::atomic<bool> step_saw_finished{false};
    zelt::runtime::at_stop([&](Clock::time_point) {
      threads_at_step = threads_now();
      step_saw_finished = finished.load();
      return true;
    });
    // A task that must not be cut short: it holds the exit for 300 ms.
    std::atomic<bool> holding{false};
    zelt::runtime::spawn([&]() -> asio::awaitable<void> {
      zelt::runtime::ExitHold hold;
      holding = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      finished = true;
    });
    asio::post(zelt::runtime::blocking(), [] {});
    EXPECT_GT(threads_now(), before);
    // The exit is asked for once the task keeps its hold (a busy machine may
    // not have started it yet).
    while (!holding) std::this_thread::sleep_for(1ms);

    const auto begun = Clock::now();
    EXPECT_TRUE(zelt::runtime::wait_for_holds(begun + 10s));
    EXPECT_TRUE(finished);
    EXPECT_EQ(zelt::runtime::holds(), 0u);
    EXPECT_GE(Clock::now() - begun, 250ms);

    EXPECT_TRUE(zelt::runtime::stop(Clock::now() + 10s));
    // The step ran once every thread of the runtime had ended.
    EXPECT_TRUE(step_saw_finished);
    EXPECT_EQ(threads_at_step, before);
    EXPECT_EQ(threads_now(), before);
    // A second stop answers the first one's outcome.
    EXPECT_TRUE(zelt::runtime::stop(Clock::now()));
    // Work given to a stopped runtime never runs.
    std::atomic<bool> ran{false};
    asio::post(zelt::runtime::io(), [&] { ran = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran);
  });
}

TEST(RuntimeExit, WorkThatOutlastsTheLimitsIsReportedAndStopsNothingUnderIt) {
  in_own_process([] {
    bool stepped = false;
    zelt::runtime::at_stop([&](Clock::time_point) {
      stepped = true;
      return true;
    });
    // A hold kept past the wait, and a blocking job past the stop's limit.
    auto hold = std::make_unique<zelt::runtime::ExitHold>();
    EXPECT_FALSE(zelt::runtime::wait_for_holds(Clock::now() + 100ms));
    hold.reset();
    EXPECT_TRUE(zelt::runtime::wait_for_holds(Clock::now()));
    std::atomic<bool> started{false};
    asio::post(zelt::runtime::blocking(), [&] {
      started = true;
      std::this_thread::sleep_for(3s);
    });
    while (!started) std::this_thread::sleep_for(1ms);
    const auto begun = Clock::now();
    EXPECT_FALSE(zelt::runtime::stop(begun + 200ms));
    EXPECT_LT(Clock::now() - begun, 2s);
    // The steps would pull things from under the running job: not run.
    EXPECT_FALSE(stepped);
  });
}

}  // namespace
