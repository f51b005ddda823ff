// The reception of a remote audio track: the participant's level follows
// each frame's peak and falls by a tenth a frame; the PCM track is written
// on the call's clock.
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/recordings/track_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class QueueStream : public zelt::media::AudioStream {
 public:
  asio::awaitable<std::optional<zelt::media::AudioFrame>> next() override { co_return co_await channel.receive(); }
  void close() override { channel.close(); }
  uint64_t dropped() const override { return 0; }
  zelt::runtime::Channel<zelt::media::AudioFrame> channel;
};

zelt::media::AudioFrame frame(int16_t value) {
  zelt::media::AudioFrame f;
  f.samples.assign(160, 0);
  f.samples[7] = value;
  return f;
}

TEST(RemoteAudio, LevelsFollowPeaksAndThePcmTrackIsWritten) {
  zelt::testing::ensure_recording_key();
  zelt::testing::TempDir tmp;
  auto state = std::make_shared<zelt::call::SharedState>();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  {
    std::lock_guard lock(state->mutex);
    state->value.started_ms = now;
    state->value.participants["PA_b"].identity = "u-b";
  }
  auto stream = std::make_shared<QueueStream>();
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  const auto path = tmp / "call-1" / "u-b.pcm.enc";
  auto task = asio::co_spawn(zelt::runtime::strand(), zelt::call::receive_audio("PA_b", path, stream, state, stop, stop->version()),
                             asio::use_future);
  auto level = [&] {
    std::lock_guard lock(state->mutex);
    return state->value.participants["PA_b"].level;
  };
  auto settle = [&](float expected) {
    for (int i = 0; i < 500 && std::abs(level() - expected) > 1e-6f; ++i) std::this_thread::sleep_for(2ms);
    return level();
  };
  stream->channel.try_send(frame(-32768));
  EXPECT_FLOAT_EQ(settle(32768.0f / 32767.0f), 32768.0f / 32767.0f);
  stream->channel.try_send(frame(0));
  EXPECT_FLOAT_EQ(settle(0.9f * 32768.0f / 32767.0f), 0.9f * 32768.0f / 32767.0f);
  // A louder frame raises it at once; a quieter one leaves the fall.
  stream->channel.try_send(frame(30000));
  EXPECT_FLOAT_EQ(settle(30000.0f / 32767.0f), 30000.0f / 32767.0f);
  stream->channel.try_send(frame(16000));
  EXPECT_FLOAT_EQ(settle(0.9f * 30000.0f / 32767.0f), 0.9f * 30000.0f / 32767.0f);
  stop->set(true);  // the stop ends the task, which flushes the track
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  auto samples = zelt::recordings::read_track(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples.value().size(), 640u);
  EXPECT_EQ(samples.value()[7], -32768);
  EXPECT_EQ(samples.value()[480 + 7], 16000);
}

}  // namespace
