// Mixing and speech detection of a one-hour recording of six tracks, as a
// multiple of real time ("x_realtime": seconds of recording mixed per second
// of work). The tracks are held in memory, so reading and decrypting the
// track files is not part of it.
//
// Reading a two-hour recording of six raw encrypted tracks (1.4 GB on disk)
// from its files, both ways in the same run, doing the same work on each
// side (every block decrypted, every sample through the frame levels of
// speech detection):
// - BM_ReadTwoHoursStreamed: the readers of the program, block by block;
// - BM_ReadTwoHoursWhole: for comparison, the earlier way: each file read
//   whole, its blocks decrypted into one plaintext, that turned into one
//   array of samples.
// "peak_MB" is how far the process's peak memory rose over the benchmark.
#include "local_audio/local_audio.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_key.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/track_file.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// ------------------------------------------------------------ reading tracks

constexpr size_t kReadSeconds = 2 * 3600;

// Six raw tracks of two hours, written once as the call's taps write them:
// a block a second.
struct Recording {
  zelt::testing::TempDir dir;
  std::vector<std::filesystem::path> tracks;
};

const Recording& recording() {
  static const std::unique_ptr<Recording> made = [] {
    zelt::testing::ensure_recording_key();
    auto out = std::make_unique<Recording>();
    const auto& base = signal();
    for (size_t t = 0; t < kTracks; ++t) {
      const auto path = out->dir / "call-1" / ("p" + std::to_string(t) + ".pcm.enc");
      auto writer = zelt::testing::run_sync(zelt::recordings::TrackWriter::open(path));
      if (!writer) std::abort();
      for (size_t second = 0; second < kReadSeconds; ++second) {
        // The hour of signal, over again for the second hour.
        const size_t at = (second % kSeconds) * kRate + t * kShift;
        writer.value().write(std::span<const int16_t>(base).subspan(at, kRate));
        if (!writer.value().flush()) std::abort();
      }
      out->tracks.push_back(path);
    }
    return out;
  }();
  return *made;
}

// A line of /proc/self/status in bytes.
uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string head = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) return std::stoull(line.substr(head.size())) * 1024;
  }
  return 0;
}

// Sets the process's peak memory back to what it uses now; answers that.
uint64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

// The earlier reader of a raw track, for comparison: the whole file, its
// blocks decrypted one after another into one plaintext, that read as one
// array of samples.
std::vector<int16_t> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto store = zelt::recordings::ready_cipher();
  const std::string scope = zelt::recordings::scope(path);
  std::vector<uint8_t> plain;
  size_t at = 0;
  for (uint32_t index = 0; bytes.size() - at >= 4; ++index) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    if (length > bytes.size() - at - 4) break;
    auto block = store->decrypt(scope, index, std::span<const uint8_t>(bytes.data() + at + 4, length));
    if (!block) std::abort();
    plain.insert(plain.end(), block.value().begin(), block.value().end());
    at += 4 + size_t{length};
  }
  return zelt::recordings::read_pcm(plain);
}

void report_read(benchmark::State& state, uint64_t before, uint64_t levels) {
  const uint64_t peak = status_bytes("VmHWM");
  state.counters["peak_MB"] = static_cast<double>(peak > before ? peak - before : 0) / 1e6;
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kReadSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(levels);
}

void BM_ReadTwoHoursStreamed(benchmark::State& state) {
  const auto& tracks = recording().tracks;
  const uint64_t before = reset_peak();
  uint64_t levels = 0;
  for (auto _ : state) {
    for (const auto& path : tracks) {
      zelt::recordings::FrameMeter meter;
      auto read = zelt::recordings::stream_track(path, [&](std::span<const int16_t> piece) { meter.put(piece); });
      if (!read || !read.value().whole()) state.SkipWithError("a track did not read");
      levels += std::move(meter).finish().size();
    }
  }
  report_read(state, before, levels);
}
BENCHMARK(BM_ReadTwoHoursStreamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadTwoHoursWhole(benchmark::State& state) {
  const auto& tracks = recording().tracks;
  const uint64_t before = reset_peak();
  uint64_t levels = 0;
  for (auto _ : state) {
    for (const auto& path : tracks) {
      const auto samples = read_whole(path);
      zelt::recordings::FrameMeter meter;
      meter.put(samples);
      levels += std::move(meter).finish().size();
    }
  }
  report_read(state, before, levels);
}
BENCHMARK(BM_ReadTwoHoursWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
