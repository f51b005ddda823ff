// Opening a raw track for writing, as a reconnection or a restarted call does
// with the file its first writer left:
// - BM_ReopenWholeTrack: one hour of one-second blocks, nothing after them
//   (the usual file: the lengths are walked, the last block read);
// - BM_ReopenZeroTail/<MiB>: three blocks followed by that many MiB of zeros
//   written out on the disk (what a file system leaves where data never
//   landed), which the writer cuts off before it goes on.
// And reading back a track whose every other length field is damaged while
// every block's content is intact (BM_ReadAlternateDamage), beside the same
// track whole (BM_ReadWhole): one hour of one-second blocks each.
#include "runtime/runtime.hpp"
#include "support/file_bytes.hpp"
#include "support/recording_key.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/track_file.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zelt::recordings::TrackWriter;

constexpr uint64_t kBlock = 32032;  // one second of samples, framed
constexpr int kHour = 3600;

std::unique_ptr<zelt::testing::TempDir> g_dir;

// A new raw track of `seconds` one-second blocks.
void write_track(const fs::path& path, int seconds) {
  fs::remove(path);
  auto writer = zelt::testing::run_sync(TrackWriter::open(path));
  const std::vector<int16_t> second(16000, 1234);
  for (int s = 0; s < seconds; ++s) {
    writer.value().write(second);
    (void)writer.value().flush();
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void BM_ReopenWholeTrack(benchmark::State& state) {
  const fs::path path = *g_dir / "call-2" / "whole.pcm.enc";
  write_track(path, kHour);
  for (auto _ : state) {
    auto writer = zelt::testing::run_sync(TrackWriter::open(path));
    if (!writer || writer.value().block_count() != kHour) state.SkipWithError("not reopened");
  }
}
BENCHMARK(BM_ReopenWholeTrack)->Unit(benchmark::kMillisecond);

void BM_ReopenZeroTail(benchmark::State& state) {
  const fs::path path = *g_dir / "call-3" / "zeros.pcm.enc";
  const std::string zeros(static_cast<size_t>(state.range(0)) << 20, '\0');
  write_track(path, 3);
  const std::string blocks = read_all(path);
  for (auto _ : state) {
    state.PauseTiming();
    put_file(path, blocks + zeros);
    state.ResumeTiming();
    auto writer = zelt::testing::run_sync(TrackWriter::open(path));
    if (!writer || writer.value().block_count() != 3) state.SkipWithError("the zeros were not cut off");
  }
}
BENCHMARK(BM_ReopenZeroTail)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void read_back(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    uint64_t samples = 0;
    auto report =
        zelt::recordings::stream_track(path, [&](std::span<const int16_t> piece) { samples += piece.size(); });
    if (!report || !report.value().whole() || samples != uint64_t{kHour} * 16000) {
      state.SkipWithError("not read whole");
    }
  }
}

void BM_ReadWhole(benchmark::State& state) {
  const fs::path path = *g_dir / "call-4" / "whole.pcm.enc";
  write_track(path, kHour);
  read_back(state, path);
}
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond);

void BM_ReadAlternateDamage(benchmark::State& state) {
  const fs::path path = *g_dir / "call-5" / "damaged.pcm.enc";
  write_track(path, kHour);
  for (uint64_t block = 1; block < kHour; block += 2) {
    zelt::testing::put_bytes(path, block * kBlock + 3, "\xff");
  }
  read_back(state, path);
}
BENCHMARK(BM_ReadAlternateDamage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zelt::testing::ensure_recording_key();
  g_dir = std::make_unique<zelt::testing::TempDir>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_dir.reset();
  return 0;
}
