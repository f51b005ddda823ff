// Mixing and speech detection of a one-hour recording of six tracks, as a
// multiple of real time ("x_realtime": seconds of recording mixed per second
// of work). The tracks are held in memory, so reading and decrypting the
// track files is not part of it.
#include "zelt/recordings/mix.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <random>
#include <vector>

namespace {

constexpr size_t kRate = 16000;
constexpr size_t kTracks = 6;
constexpr size_t kSeconds = 3600;
// The tracks are windows into one longer signal, 10 s apart, so that six
// different hour-long tracks cost the memory of one.
constexpr size_t kShift = 10 * kRate;

const std::vector<int16_t>& signal() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out(kSeconds * kRate + kTracks * kShift);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 40);
    // Speech-like: bursts of a loud tone of a few seconds over a noise floor.
    for (size_t i = 0; i < out.size(); ++i) {
      const bool talking = (i / (3 * kRate)) % 4 == 1;
      const double tone = talking ? 6000 * std::sin(static_cast<double>(i) * 0.07) : 0;
      out[i] = static_cast<int16_t>(std::clamp(tone + noise(random), -32768.0, 32767.0));
    }
    return out;
  }();
  return samples;
}

void BM_MixOneHourOfSixTracks(benchmark::State& state) {
  const auto& base = signal();
  for (auto _ : state) {
    zelt::recordings::Mixer mixer;
    for (size_t t = 0; t < kTracks; ++t) {
      mixer.add(std::span<const int16_t>(base).subspan(t * kShift, kSeconds * kRate), "p" + std::to_string(t),
                "Участник");
    }
    auto mixed = std::move(mixer).finish();
    benchmark::DoNotOptimize(mixed);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixOneHourOfSixTracks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeechOfOneHourTrack(benchmark::State& state) {
  const auto track = std::span<const int16_t>(signal()).subspan(0, kSeconds * kRate);
  for (auto _ : state) benchmark::DoNotOptimize(zelt::recordings::speech(track));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeechOfOneHourTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
