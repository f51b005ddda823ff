// The reception of a remote audio track: the participant's level follows
// each frame's peak and falls by a tenth a frame; the PCM track is written
// on the call's clock.
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/stream_stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// A reader waits for its stream alone: the stop signal closes the stream
// (the frames already queued are still read), and the watch of the signal
// ends with the reader, whichever ends first, letting go of the stream.
TEST(CloseAtStop, EndsTheStreamAtTheStopAndEndsWithItsReader) {
  struct Case {
    const char* name;
    bool stop;  // the stop signal ends the reading, else the stream's own end
  };
  for (const Case c : {Case{"the stop", true}, Case{"the stream's end", false}}) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<QueueStream>();
    auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
    auto read = [](std::shared_ptr<QueueStream> stream, std::shared_ptr<zelt::runtime::Watch<bool>> stop,
                   uint64_t seen) -> asio::awaitable<int> {
      int frames = 0;
      {
        const zelt::CloseAtStop<zelt::media::AudioFrame> at_stop(co_await asio::this_coro::executor, stream, stop,
                                                                 seen);
        while (co_await stream->next()) ++frames;
      }
      co_return frames;
    };
    auto task = asio::co_spawn(zelt::runtime::strand(), read(stream, stop, stop->version()), asio::use_future);
    stream->channel.try_send(frame(1));
    stream->channel.try_send(frame(2));
    if (c.stop) {
      stop->set(true);
    } else {
      stream->close();
    }
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(task.get(), 2);
    for (int i = 0; i < 500 && stream.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(stream.use_count(), 1) << "the watch of the stop signal still holds the stream";
  }
}

}  // namespace
