#include "runtime/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace zelt::runtime;

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(io(), std::move(task), asio::use_future).get();
}

TEST(Channels, ChannelKeepsOrderAndEndsWhenClosed) {
  Channel<int> ch;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.try_send(i));
  ch.close();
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
  const auto seen = stop.version();
  auto waiter = asio::co_spawn(io(), stop.changed(seen), asio::use_future);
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
    tasks.push_back(asio::co_spawn(io(), [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      max_inside = std::max(max_inside, ++inside);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
    }, asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
