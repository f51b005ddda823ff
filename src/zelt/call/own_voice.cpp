/*
 * Records the microphone through a capture helper and reports its level for the own participant.
 * One coroutine per attempt waits for whichever comes first: stop, the attempt's end, a microphone
 * switch, another device or a 40 ms tick. Switches start and halt the capture, while ticks move
 * its bytes through the resampler to the level and the track. The track stays open across pauses
 * and device changes and is finished once, on leaving the loop. Participants and the start time
 * are shared state, touched only under its mutex.
 */
#include "zelt/call/own_voice.hpp"

#include "runtime/runtime.hpp"
#include "system_audio/native_capture.hpp"
#include "zelt/call/recording_watch.hpp"
#include "zelt/call/resampler.hpp"
#include "zelt/call/wav.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zelt::call {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using system_audio::NativeCapture;

constexpr auto kTick = std::chrono::milliseconds(40);

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// What one attempt keeps between events. resampler and carry belong to a single capture run, while
// wav outlives the runs so that all of them write to one track.
struct Tap {
  OwnVoiceRequest request;
  std::shared_ptr<NativeCapture> capture;
  bool running = false;
  std::optional<Resampler> resampler;  // set while running, for the helper's rate
  std::vector<uint8_t> carry;          // bytes of a sample cut between two takes
  std::optional<Wav> wav;

  // With raise, a louder peak shows at once and a quieter one lets the level fall by a fifth per
  // call: 0.5 followed by silence gives 0.4, then 0.32. Without it the value is set directly. An
  // own_sid not among the participants changes nothing.
  void set_level(float level, bool raise) {
    std::lock_guard lock(request.state->mutex);
    auto& participants = request.state->value.participants;
    if (auto found = participants.find(request.own_sid); found != participants.end()) {
      found->second.level = raise ? std::max(level, 0.8f * found->second.level) : level;
    }
  }

  // Also called when nothing is running. It leaves wav open, so the next start goes on with the
  // same track.
  void halt() {
    capture->stop();
    running = false;
    resampler.reset();
    // Leftover bytes of a cut sample would shift every sample of the next stream.
    carry.clear();
  }

  void drain() {
    auto taken = capture->take();
    if (taken.bytes.empty() || !resampler) return;
    const auto floats = floats_of(taken.bytes, carry);
    const auto samples = resampler->push(floats);
    int peak = 0;
    // Widening to int first lets abs handle -32768, whose positive value doesn't fit in 16 bits.
    for (int16_t sample : samples) peak = std::max(peak, std::abs(int{sample}));
    set_level(static_cast<float>(peak) / 32767.0f, true);
    // The level above is updated even with no track open. A push may yield no samples, and then
    // there is nothing to write.
    if (wav && !samples.empty()) (void)wav->write(samples);
  }
};

// The helper's start blocks for up to a minute: it runs on the blocking pool.
// (Wrapped in an optional: what co_spawn hands back must have a default.)
asio::awaitable<std::optional<result<uint32_t>>> start_capture(std::shared_ptr<NativeCapture> capture) {
  co_return capture->start();
}

// Starts the helper; the first successful start opens the own track.
asio::awaitable<void> begin(Tap& tap) {
  // The event loop stands still during this wait; a stop or switch made meanwhile is found
  // afterwards through the version numbers.
  auto outcome = co_await asio::co_spawn(runtime::blocking(), start_capture(tap.capture), asio::use_awaitable);
  if (!outcome) co_return;
  auto& started = *outcome;
  if (!started) {
    print_line("[zelt] свой голос: " + started.error() + "\n");
    co_return;
  }
  // Set only after a successful start, so after a failure the next "on" tries again.
  tap.running = true;
  tap.resampler.emplace(started.value());
  tap.carry.clear();
  if (tap.wav) co_return;
  int64_t started_ms = 0;
  {
    // Copied in its own scope so that the mutex is released before the next co_await.
    std::lock_guard lock(tap.request.state->mutex);
    started_ms = tap.request.state->value.started_ms;
  }
  auto opened = co_await recordings::TrackWriter::open(tap.request.path);
  // If opening fails, capture goes on for the level alone, and the next start tries to open the
  // track again.
  if (opened) {
    tap.wav.emplace(std::move(opened.value()), started_ms, std::make_shared<RecordingWatch>(tap.request.state));
  } else {
    print_line("[zelt] " + tap.request.path.string() + ": " + opened.error() + "\n");
  }
}

}  // namespace

asio::awaitable<void> own_voice(OwnVoiceRequest request) {
  runtime::ExitHold hold;  // the exit waits for the last flush
  // The version is read before the name: a change between the two then counts as new instead of
  // being missed.
  uint64_t name_seen = request.mic_name->version();
  Tap tap{request, NativeCapture::microphone_named(request.mic_name->get())};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(tap.capture->helper(), ec)) {
    print_line("[zelt] свой голос: адаптер kimur-audio-tap не найден\n");
    co_return;
  }
  uint64_t stop_seen = request.stop->version();
  uint64_t over_seen = request.attempt_over->version();
  // The microphone watch starts off in every attempt; a wish already sent
  // counts as a change.
  uint64_t mic_seen = 0;
  // Checked after the versions are taken, so an end that came earlier is caught here and a later
  // one by the loop.
  if (request.stop->get() || request.attempt_over->get()) co_return;

  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    ticker.expires_at(next_tick);
    // The first to finish cancels the others, and index() follows the order written: 0 stop, 1
    // attempt over, 2 microphone switch, 3 device name, 4 tick. Reordering the operands breaks the
    // branches below.
    auto event = co_await (request.stop->changed(stop_seen) || request.attempt_over->changed(over_seen) ||
                           request.mic_on->changed(mic_seen) || request.mic_name->changed(name_seen) ||
                           ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (event.index() <= 1) break;
    if (event.index() == 2) {
      mic_seen = request.mic_on->version();
      const bool on = request.mic_on->get();
      if (on && !tap.running) {
        co_await begin(tap);
      } else if (!on && tap.running) {
        tap.halt();
        // Otherwise the last level would stay, as no more samples arrive to lower it.
        tap.set_level(0, false);
      }
    } else if (event.index() == 3) {
      name_seen = request.mic_name->version();
      const auto name = request.mic_name->get();
      print_line("[zelt] свой голос: микрофон " + name.value_or("по умолчанию") + "\n");
      // Saved first because halt clears running.
      const bool was_running = tap.running;
      tap.halt();
      tap.capture = NativeCapture::microphone_named(name);
      if (was_running) co_await begin(tap);
    } else {
      // After a delay the missed ticks are skipped: one due at 100 ms but handled at 250 is
      // followed by one at 250, not by 140, 180 and 220.
      next_tick = std::max(next_tick + kTick, std::chrono::steady_clock::now());
      tap.drain();
    }
  }
  tap.halt();
  if (tap.wav) tap.wav->finish();
}

}  // namespace zelt::call
