// AAC packing and unpacking of a one-hour 16 kHz mono track, as a multiple of
// real time (the counter "x_realtime": seconds of audio per second of work),
// beside the ffmpeg program encoding the same hour from a WAV file with its
// AAC encoder at the same bit rate, in the same run.
//
// - BM_AacEncode: aac::encode from samples in memory to the "PAAC" container.
// - BM_AacDecode: aac::decode of that container back to exactly the samples.
// - BM_FfmpegProgramEncode: /usr/bin/ffmpeg started as a process: reads the
//   WAV file, encodes AAC LC at 32 kbit/s, writes an ADTS file; process
//   start and file input and output are part of its time.
#include "aac/aac.hpp"
#include "base/process.hpp"
#include "local_audio/local_audio.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 3600;
constexpr size_t kSamples = static_cast<size_t>(kSeconds * 16000);

// Speech-like test audio: a few partials whose pitch wanders, syllable-rate
// loudness and a little noise, so the encoder has real work to do.
const std::vector<int16_t>& hour() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out(kSamples);
    uint32_t noise = 12345;
    double phase = 0;
    for (size_t i = 0; i < kSamples; ++i) {
      const double t = double(i) / 16000.0;
      const double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t);
      phase += 2 * std::numbers::pi * pitch / 16000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
      noise = noise * 1664525u + 1013904223u;
      const double value = envelope * (6000 * std::sin(phase) + 3000 * std::sin(2 * phase) + 1500 * std::sin(3 * phase)) +
                           double(int32_t(noise >> 16) - 32768) / 16;
      out[i] = static_cast<int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
    }
    return out;
  }();
  return samples;
}

void realtime(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AacEncode(benchmark::State& state) {
  const auto& samples = hour();
  for (auto _ : state) {
    auto container = aac::encode(samples);
    if (!container) state.SkipWithError(container.error().c_str());
    benchmark::DoNotOptimize(container);
  }
  realtime(state);
}
BENCHMARK(BM_AacEncode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_AacDecode(benchmark::State& state) {
  const auto container = aac::encode(hour());
  if (!container) {
    state.SkipWithError(container.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto samples = aac::decode(container.value(), kSamples);
    if (!samples) state.SkipWithError(samples.error().c_str());
    benchmark::DoNotOptimize(samples);
  }
  realtime(state);
}
BENCHMARK(BM_AacDecode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_FfmpegProgramEncode(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zelt-aac-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto& samples = hour();
  {
    std::ofstream wav(dir / "hour.wav", std::ios::binary);
    const auto header = local_audio::wav_header(static_cast<uint32_t>(samples.size() * 2));
    wav.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    wav.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  for (auto _ : state) {
    auto status = zelt::process::run(
        "/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", (dir / "hour.wav").string(), "-c:a", "aac",
                            "-b:a", "32k", "-f", "adts", (dir / "hour.aac").string()});
    if (!status || status.value() != 0) state.SkipWithError("ffmpeg did not run");
  }
  realtime(state);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_FfmpegProgramEncode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
