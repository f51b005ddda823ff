// The media engine's preparation runs on a thread of its own, and a call
// that starts before it has finished waits for it at its media set-up, then
// goes on as any call: it joins, subscribes and receives remote audio.
//
// The preparation runs once per process, so everything about it is checked
// in one test.
#include "media/engine.hpp"
#include "media/webrtc.hpp"
#include "support/call_double.hpp"
#include "support/call_world.hpp"
#include "support/home_dir.hpp"
#include "trust/trust.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using nlohmann::json;
using zelt::testing::eventually;
using namespace std::chrono_literals;

TEST(EngineStart, ACallStartedDuringThePreparationWaitsForItAndThenWorks) {
  zelt::testing::TempHome home;
  zelt::testing::TestCa ca{"Zelt Test Root"};
  zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
  trust::add_test_anchors(home.path() / "ca.pem");
  auto process = zelt::testing::start_call_double(home.path() / "double", ca);
  const int port = process->hello()["port"];
  json added = process->command({{"cmd", "add"}, {"room", "room-w"}, {"identity", "u-1"}, {"name", "Вера"}});
  const std::string remote = added["participant"]["sid"];
  zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink sync=true"});

  // The preparation is held until the test lets it go on.
  std::promise<void> gate;
  std::shared_future<void> go = gate.get_future().share();
  std::promise<std::thread::id> worker;
  auto worker_id = worker.get_future();
  zelt::media::start_preparation([&worker, go] {
    worker.set_value(std::this_thread::get_id());
    go.wait();
    zelt::media::prepare_engine();
  });
  // The caller is not held, and the work runs on another thread.
  ASSERT_EQ(worker_id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(worker_id.get(), std::this_thread::get_id());
  EXPECT_FALSE(zelt::media::engine_is_prepared());
  // Starting the engine again while it is being prepared starts nothing more.
  zelt::media::start_engine();

  auto call = zelt::call::start(zelt::testing::call_double_services(port), {"room-w", std::nullopt}, "Встреча", "Анна",
                                home.path() / "calls", nullptr);
  const auto status = [&] { return call->snapshot()["status"].get<std::string>(); };

  // The call joins and then waits at its media set-up: the server's
  // "rtc:join" is not handled, so the call is not in the meeting yet.
  ASSERT_TRUE(eventually([&] { return status() == "Вошли, ждём медиа…"; }, 20s)) << status();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), "Вошли, ждём медиа…");
  EXPECT_FALSE(zelt::media::engine_is_prepared());

  // Once the preparation is done, the call goes on by itself.
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return zelt::media::engine_is_prepared(); }, 60s));
  ASSERT_TRUE(eventually([&] { return status() == "В встрече"; }, 20s)) << status();
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(call->state()->mutex);
        auto& participants = call->state()->value.participants;
        auto found = participants.find(remote);
        return found != participants.end() && found->second.receiving && found->second.level > 0.05f;
      },
      40s));

  call->leave();
  EXPECT_TRUE(eventually([&] { return status() == "Вы вышли из встречи"; }, 10s)) << status();
}

}  // namespace
