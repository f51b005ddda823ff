// What received tracks share instead of threads of their own: the frame hub
// keeps the picture that came before its reader started, and the work pool
// of a connection lets its running job finish, drops the queued ones and
// takes no more once it has stopped.
#include "media/gst/frame_hub.hpp"
#include "media/gst/work_pool.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zelt::media::gst::FrameHub;
using zelt::media::gst::WorkPool;
using zelt::testing::block_on;

TEST(FrameHub, TheLatestFrameBeforeTheFirstReaderReachesItAndNoOtherReader) {
  FrameHub<int> hub;
  EXPECT_TRUE(hub.wanted());  // worth preparing before anyone reads
  hub.offer(1);
  hub.offer(2);
  auto first = hub.open(3);
  hub.offer(3);
  EXPECT_EQ(block_on(first->next()), 2);
  EXPECT_EQ(block_on(first->next()), 3);

  auto second = hub.open(3);
  hub.offer(4);
  EXPECT_EQ(block_on(second->next()), 4);

  first.reset();
  second.reset();
  EXPECT_FALSE(hub.wanted());  // the readers have gone

  FrameHub<int> ended;
  ended.offer(1);
  ended.end();
  EXPECT_FALSE(ended.wanted());
  EXPECT_EQ(block_on(ended.open(3)->next()), std::nullopt);
}

TEST(WorkPool, StoppingLetsTheRunningJobEndAndDropsTheQueuedOnes) {
  WorkPool pool(1, "test-pool");
  std::promise<void> running;
  std::promise<void> release;
  auto go = release.get_future().share();
  ASSERT_TRUE(pool.post([&running, go] {
    running.set_value();
    go.wait();
  }));
  running.get_future().wait();
  auto token = std::make_shared<int>(0);
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.post([token, &queued_ran] { queued_ran = true; }));
  EXPECT_EQ(token.use_count(), 2);

  std::thread stopper([&] { pool.stop(); });
  // Once the pool has stopped taking jobs, the running one may end.
  while (pool.post([] {})) std::this_thread::sleep_for(1ms);
  release.set_value();
  stopper.join();
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
