/*
 * Checks how values and wake-ups pass between plain threads and coroutines on the runtime's
 * strand. Coroutines are spawned there and the test thread blocks on their futures, while sends,
 * drops and notifications come from the test thread or a short-lived one. The later tests race a
 * wait against a timer or another wait, where the loser is cancelled and must not swallow what
 * belongs to the next wait.
 */
#include "runtime/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace zelt::runtime;

template <class T>
T run(asio::awaitable<T> task) {
  // Blocks the caller until the task is done and rethrows its exception. Calling it from the
  // strand would wait for itself forever.
  return asio::co_spawn(strand(), std::move(task), asio::use_future).get();
}

TEST(Channels, ChannelKeepsOrderAndEndsWhenClosed) {
  Channel<int> ch;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.try_send(i));
  ch.close();
  // The closure called here is a temporary that lives to the end of the statement; run blocks
  // until then, so the captures stay valid.
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await ch.receive()) out.push_back(*v);
    co_return out;
  }());
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 999);
  EXPECT_FALSE(ch.try_send(1));
}

TEST(Channels, BoundedChannelRefusesBeyondCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  // The refused 3 pushed nothing out.
  EXPECT_EQ(ch.try_receive(), 1);
}

TEST(Channels, OneshotDeliversOnceAndDropGivesNothing) {
  Oneshot<std::string> slot;
  EXPECT_TRUE(slot.send("ответ"));
  EXPECT_FALSE(slot.send("второй"));
  EXPECT_EQ(run(slot.receive()), std::optional<std::string>("ответ"));

  Oneshot<int> dropped;
  std::thread([&] { dropped.drop(); }).join();
  EXPECT_EQ(run(dropped.receive()), std::nullopt);
}

TEST(Channels, WatchWakesWaiterOnChange) {
  Watch<bool> stop(false);
  // Read before the change, so the waiter ends even if the set comes before it starts waiting.
  const auto seen = stop.version();
  auto waiter = asio::co_spawn(strand(), stop.changed(seen), asio::use_future);
  std::thread([&] { stop.set(true); }).join();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(stop.get());
}

TEST(Channels, AsyncMutexSerialisesTasks) {
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    // co_spawn gets the lambda itself and keeps it alive; its call operator's awaitable alone
    // would outlive the closure.
    tasks.push_back(asio::co_spawn(strand(), [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      max_inside = std::max(max_inside, ++inside);
      // Suspends while holding the guard. Without this the strand alone would keep the tasks apart
      // and the mutex would go untested.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
    }, asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}


// A short timer: the winner of the races below.
asio::awaitable<void> after(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Channels, ACancelledWaitTakesNoWakeUpFromTheNextOne) {
  using namespace asio::experimental::awaitable_operators;
  Wakeup wakeup;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  // Both waits lose to a timer and are cancelled.
  auto lost = run([&]() -> asio::awaitable<size_t> {
    auto a = co_await (wakeup.async_wait(asio::as_tuple(asio::use_awaitable)) || after(std::chrono::milliseconds(5)));
    auto b = co_await (mutex.lock() || after(std::chrono::milliseconds(5)));
    // Index 1 means the timer won, so two lost waits add up to 2.
    co_return a.index() + b.index();
  }());
  EXPECT_EQ(lost, 2u);
  // What comes afterwards still reaches the next wait.
  std::thread([&] { wakeup.notify(); }).join();
  // The notification came before this wait began and has to be kept for it; the 5 s only limit a
  // failure.
  auto woken = run([&]() -> asio::awaitable<size_t> {
    auto a = co_await (wakeup.async_wait(asio::as_tuple(asio::use_awaitable)) || after(std::chrono::seconds(5)));
    co_return a.index();
  }());
  EXPECT_EQ(woken, 0u);
  auto locker = asio::co_spawn(strand(), [&]() -> asio::awaitable<bool> {
    auto guard = co_await mutex.lock();
    co_return true;
  }, asio::use_future);
  std::thread([&] { held.reset(); }).join();
  ASSERT_EQ(locker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(locker.get());
}

// A delivery task that waits for its next frame or its stop, as the media
// tasks do: the stop must end it however the two interleave.
TEST(Channels, AStopRacingFramesAlwaysEndsTheTask) {
  using namespace asio::experimental::awaitable_operators;
  for (int i = 0; i < 2000; ++i) {
    auto frames = std::make_shared<Channel<int>>();
    auto stop = std::make_shared<Watch<bool>>(false);
    const uint64_t seen = stop->version();
    // The shared pointers are copied into the task, which may outlast the round if the assertion
    // below fails.
    auto task = asio::co_spawn(strand(), [frames, stop, seen]() -> asio::awaitable<int> {
      int count = 0;
      for (;;) {
        auto next = co_await (stop->changed(seen) || frames->receive());
        // Index 0 is the stop; an empty value means the channel was closed.
        if (next.index() == 0 || !std::get<1>(next)) break;
        ++count;
      }
      co_return count;
    }, asio::use_future);
    frames->try_send(1);
    frames->try_send(2);
    // Every third round stops at once, the others after up to 299 microseconds, to shift where the
    // stop lands.
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 300));
    stop->set(true);
    ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << i;
  }
}

}  // namespace
