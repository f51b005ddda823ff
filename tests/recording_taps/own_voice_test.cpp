// The own-voice recording against a stand-in helper that plays a known
// 48 kHz signal: the conversion to 16 kHz, the own level, the microphone
// switched off and on, the microphone's name, and the track it leaves.
#include "runtime/runtime.hpp"
#include "support/recording_key.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "system_audio/native_capture.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/devices.hpp"
#include "zelt/call/own_voice.hpp"
#include "zelt/call/resampler.hpp"
#include "zelt/recordings/track_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelt::call::Resampler;

std::vector<uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(OwnVoiceConversion, HelperSamplesBecome16kHz) {
  // 48 kHz: the mean of every 3 samples.
  Resampler r48(48000);
  auto out = r48.push(std::vector<float>{0.3f, 0.6f, 0.9f, -1.0f, -1.0f});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 19660);  // 0.6 × 32767, truncated
  out = r48.push(std::vector<float>{-1.0f});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], -32767);

  // 44.1 kHz and 8 kHz: one second in gives one second out, not more or less.
  for (uint32_t rate : {44100u, 8000u, 96000u}) {
    Resampler r(rate);
    size_t total = 0;
    const std::vector<float> tenth(rate / 10, 0.25f);
    for (int i = 0; i < 10; ++i) {
      const auto piece = r.push(tenth);
      total += piece.size();
      for (int16_t s : piece) ASSERT_EQ(s, 8191) << rate;
    }
    EXPECT_NEAR(static_cast<double>(total), 16000.0, 2.0) << rate;
  }

  // What is not a number is silence; what is too loud is clamped.
  Resampler r16(16000);
  out = r16.push(std::vector<float>{NAN, INFINITY, -INFINITY, 2.0f, -3.0f, 0.5f});
  EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 0, 32767, -32767, 16383}));

  // A sample cut between two pieces of output is read whole.
  std::vector<uint8_t> carry;
  const auto bytes = bytes_of({0.5f, -0.25f});
  auto first = zelt::call::floats_of(std::span<const uint8_t>(bytes).subspan(0, 6), carry);
  EXPECT_EQ(first, std::vector<float>{0.5f});
  EXPECT_EQ(carry.size(), 2u);
  auto second = zelt::call::floats_of(std::span<const uint8_t>(bytes).subspan(6), carry);
  EXPECT_EQ(second, std::vector<float>{-0.25f});
  EXPECT_TRUE(carry.empty());
}

TEST(OwnVoiceConversion, MicrophoneNameRule) {
  EXPECT_EQ(zelt::call::core_audio_name(""), std::nullopt);
  EXPECT_EQ(zelt::call::core_audio_name("default (Built-in Microphone)"), std::nullopt);
  EXPECT_EQ(zelt::call::core_audio_name("USB Mic"), std::optional<std::string>("USB Mic"));
  EXPECT_EQ(zelt::call::core_audio_name("default"), std::optional<std::string>("default"));
}

class OwnVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelt::testing::ensure_recording_key();
    // A stand-in helper: writes its arguments, then a 48 kHz signal of 0.5
    // in 20 ms pieces.
    helper = tmp / "kimur-audio-tap";
    zelt::testing::write_file(helper,
                              "#!/bin/sh\n"
                              "echo \"$@\" >> \"$0.args\"\n"
                              "echo 'READY 48000' >&2\n"
                              "exec /usr/bin/python3 -c 'import struct,sys,time\n"
                              "piece = struct.pack(\"<f\", 0.5) * 960\n"
                              "while True:\n"
                              "    sys.stdout.buffer.write(piece); sys.stdout.buffer.flush(); time.sleep(0.02)'\n");
    ::chmod(helper.c_str(), 0755);
    system_audio::set_development_helper(helper);
    state->value.started_ms = zelt::call::now_ms();
    state->value.own_sid = "PA_me";
    state->value.participants["PA_me"];
    request = {"PA_me", state, tmp / "call-1" / "Анна (я).pcm.enc", stop, mic_on, mic_name, over};
  }
  void TearDown() override { system_audio::set_development_helper(std::nullopt); }

  float level() {
    std::lock_guard lock(state->mutex);
    return state->value.participants["PA_me"].level;
  }
  bool wait_level(const std::function<bool(float)>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition(level())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string args() {
    return fs::exists(helper.string() + ".args") ? zelt::testing::read_file(helper.string() + ".args") : "";
  }
  bool wait_args(const std::string& expected) {
    for (int i = 0; i < 500 && args() != expected; ++i) std::this_thread::sleep_for(10ms);
    return args() == expected;
  }

  zelt::testing::TempDir tmp;
  fs::path helper;
  zelt::call::StateRef state = std::make_shared<zelt::call::SharedState>();
  std::shared_ptr<zelt::runtime::Watch<bool>> stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  std::shared_ptr<zelt::runtime::Watch<bool>> mic_on = std::make_shared<zelt::runtime::Watch<bool>>(false);
  std::shared_ptr<zelt::runtime::Watch<std::optional<std::string>>> mic_name =
      std::make_shared<zelt::runtime::Watch<std::optional<std::string>>>();
  std::shared_ptr<zelt::runtime::Watch<bool>> over = std::make_shared<zelt::runtime::Watch<bool>>(false);
  zelt::call::OwnVoiceRequest request;
};

TEST_F(OwnVoiceTest, FollowsTheMicrophoneAndRecordsTheOwnTrack) {
  auto finished = zelt::testing::spawn_future(zelt::call::own_voice(request));

  // Off: nothing runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(args(), "");
  EXPECT_EQ(level(), 0.0f);

  mic_on->set(true);
  mic_on->set(true);  // on twice starts the helper once
  ASSERT_TRUE(wait_level([](float l) { return std::abs(l - 16383.0f / 32767.0f) < 1e-4; })) << level();
  EXPECT_EQ(args(), "--mic\n");

  mic_on->set(false);
  ASSERT_TRUE(wait_level([](float l) { return l == 0.0f; }));
  // Switched off, the level stays 0: no helper feeds it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(level(), 0.0f);

  // A named microphone while off changes nothing until it is on again.
  mic_name->set(std::string("USB Mic"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(args(), "--mic\n");
  mic_on->set(true);
  ASSERT_TRUE(wait_args("--mic\n--mic --mic-name USB Mic\n"));
  // While on, a change restarts the helper with the new name (the default
  // entry names no microphone).
  mic_name->set(std::nullopt);
  ASSERT_TRUE(wait_args("--mic\n--mic --mic-name USB Mic\n--mic\n"));
  ASSERT_TRUE(wait_level([](float l) { return l > 0.4f; }));
  std::this_thread::sleep_for(300ms);

  stop->set(true);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);

  // The track: the signal where the microphone was on, silence where it was
  // off, all on the call's clock.
  auto samples = zelt::recordings::read_track(request.path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  const auto elapsed_ms = zelt::call::now_ms() - state->value.started_ms;
  EXPECT_NEAR(static_cast<double>(samples.value().size()) / 16.0, static_cast<double>(elapsed_ms), 400.0);
  size_t signal = 0;
  for (int16_t s : samples.value()) {
    ASSERT_TRUE(s == 0 || s == 16383) << s;
    signal += s == 16383;
  }
  // The stand-in paces itself with sleeps, so on a busy machine it may
  // deliver less than the 300 ms the microphone was last on; a tenth of a
  // second of signal shows that the on periods were recorded.
  EXPECT_GT(signal, 16000u / 10);
}

TEST_F(OwnVoiceTest, TheEndOfTheAttemptEndsTheTapAndANewOneContinuesTheTrack) {
  // What each attempt leaves in the track: the second continues the first's
  // samples instead of starting the file again.
  std::vector<std::vector<int16_t>> after;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto over_now = std::make_shared<zelt::runtime::Watch<bool>>(false);
    auto on = std::make_shared<zelt::runtime::Watch<bool>>(false);
    request.attempt_over = over_now;
    request.mic_on = on;
    // The level left by the previous attempt must not count as this one's
    // signal.
    {
      std::lock_guard lock(state->mutex);
      state->value.participants["PA_me"].level = 0.0f;
    }
    auto finished = zelt::testing::spawn_future(zelt::call::own_voice(request));
    on->set(true);
    ASSERT_TRUE(wait_level([](float l) { return l > 0.4f; }));
    std::this_thread::sleep_for(200ms);
    over_now->set(true);
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << attempt;
    auto samples = zelt::recordings::read_track(request.path);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    after.push_back(std::move(samples.value()));
  }
  ASSERT_FALSE(after[0].empty());
  ASSERT_GT(after[1].size(), after[0].size());
  EXPECT_TRUE(std::equal(after[0].begin(), after[0].end(), after[1].begin()));
}

TEST_F(OwnVoiceTest, WithoutAHelperNothingIsRecorded) {
  system_audio::set_development_helper(tmp / "missing");
  mic_on->set(true);
  auto finished = zelt::testing::spawn_future(zelt::call::own_voice(request));
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(request.path));
}

}  // namespace
