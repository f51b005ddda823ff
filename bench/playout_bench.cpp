// Playout on a busy machine: the share of a participant's spoken seconds
// that reach the speakers, for the program's call (zelt::call::start with
// the media plane on the media engine, against the service double with its
// media server on loopback, on real PulseAudio devices of a private sound
// server whose speakers are a null sink).
//
// The participant says a few lines in turns with pauses (espeak-ng) and
// shows a 640×360 camera; the double keeps every sample it sends. The
// program's side runs in a process of its own kept on two cores; in the busy
// runs stress-ng runs twice as many CPU workers as cores on the same two
// cores. Each run records the speakers' monitor for 30 s once the voice is
// heard and lines it up with what was sent (the delay is found by matching
// the sounding 10 ms frames). A second is spoken when most of its
// frames sound at the sender, and it reaches the speakers when at least half
// as many frames sound there. Rows: the median and the spread of three runs
// each, idle and busy, beside the share of sounding frames that arrived and
// the seconds the speakers sounded.
//
// ZELT_BENCH_VERBOSE=1 keeps the call's own log lines on standard error.
#include "base/allocator.hpp"
#include "media/engine.hpp"
#include "support/busy_cores.hpp"
#include "support/call_double.hpp"
#include "support/line_child.hpp"
#include "support/pulse_server.hpp"
#include "support/spread.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/call/call.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr const char* kRoom = "playout";
constexpr auto kLength = 30s;
// The double tears a session down for a while after its client has gone.
constexpr auto kSettle = 1s;
constexpr int kFramesPerSecond = 100;
// The playout delays looked for, in 10 ms frames. A null sink's monitor gives
// what the sink mixed as soon as it mixed it, which is ahead of the moment
// it would sound by the sink's own buffer, so the delay found may be
// negative.
constexpr int kShortestDelay = -200;
constexpr int kLongestDelay = 300;

double monotonic_seconds(Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// ------------------------------------------------------------ the program's side

// Joins the room from two cores, answers {"cores"} once the participant's
// voice has come (a level above zero), and leaves when told.
int child_main(int port, const std::string& ca) {
  zelt::allocator::tune_for_media();  // first, as in the program's main
  if (!std::getenv("ZELT_BENCH_VERBOSE")) {
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
  }
  zelt::testing::PinnedCores cores;
  zelt::media::install_engine();
  zelt::media::start_engine();
  trust::start_preparing_store();
  trust::add_test_anchors(ca);
  zelt::testing::install_headless_stage([] {});
  zelt::testing::TempDir dir;
  auto call = zelt::call::start(zelt::testing::call_double_services(port), {kRoom, std::nullopt}, "Встреча",
                                "Бенчмарк", dir.path() / "calls", nullptr);
  const auto started = Clock::now();
  bool heard = false;
  while (!heard && Clock::now() - started < 60s) {
    {
      std::lock_guard lock(call->state()->mutex);
      for (const auto& [sid, participant] : call->state()->value.participants) heard = heard || participant.level > 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%s\n", json{{"cores", cores.cores()}, {"heard", heard}}.dump().c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  zelt::testing::leave_and_wait(*call);
  std::_Exit(0);
}

// ------------------------------------------------------------ figures

struct Run {
  double seconds_share = 0;  // spoken seconds that reached the speakers
  double frames_share = 0;   // sounding frames of the sender that sounded at the speakers
  int spoken = 0;            // spoken seconds in the recorded span
};

// The sender's file that was being sent when the recording began: the one
// with the latest start before it.
std::optional<fs::path> sent_file(const fs::path& folder, double recording_start, double& start) {
  std::optional<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const double at = std::stod(entry.path().stem().string());
    if (at < recording_start && (!out || at > start)) {
      out = entry.path();
      start = at;
    }
  }
  return out;
}

std::vector<int16_t> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Lines the speakers' frames up with the sender's and counts what arrived.
Run compare(const std::vector<bool>& sent, double sent_start, const std::vector<bool>& played, double played_start) {
  // Speakers' frame i plays the sender's frame offset + i - delay.
  const long offset = std::lround((played_start - sent_start) * kFramesPerSecond);
  const auto sent_at = [&](long frame) { return frame >= 0 && frame < static_cast<long>(sent.size()) && sent[frame]; };
  // The delay is where the two agree best: most frames that sound on both
  // sides, fewest that sound on one only.
  int best_delay = 0;
  long best_agreement = std::numeric_limits<long>::min();
  for (int delay = kShortestDelay; delay <= kLongestDelay; ++delay) {
    long agreement = 0;
    for (size_t i = 0; i < played.size(); ++i) {
      const bool spoken = sent_at(offset + static_cast<long>(i) - delay);
      agreement += played[i] && spoken ? 1 : played[i] != spoken ? -1 : 0;
    }
    if (agreement > best_agreement) {
      best_agreement = agreement;
      best_delay = delay;
    }
  }
  Run run;
  int reached = 0;
  long sent_frames = 0, arrived_frames = 0;
  for (size_t second = 0; (second + 1) * kFramesPerSecond <= played.size(); ++second) {
    int at_sender = 0, at_speakers = 0;
    for (size_t i = second * kFramesPerSecond; i < (second + 1) * kFramesPerSecond; ++i) {
      const bool spoken = sent_at(offset + static_cast<long>(i) - best_delay);
      at_sender += spoken;
      at_speakers += spoken && played[i];
    }
    sent_frames += at_sender;
    arrived_frames += at_speakers;
    if (at_sender >= kFramesPerSecond / 2) {
      ++run.spoken;
      reached += 2 * at_speakers >= at_sender;
    }
  }
  run.seconds_share = run.spoken ? double(reached) / run.spoken : 0;
  run.frames_share = sent_frames ? double(arrived_frames) / sent_frames : 0;
  return run;
}

void row(const char* who, const char* what, const std::vector<double>& values, const char* format) {
  const auto s = zelt::testing::spread_of(values);
  std::printf("%-24s %-36s ", who, what);
  std::printf(format, s.median);
  std::printf(" (");
  std::printf(format, s.low);
  std::printf("–");
  std::printf(format, s.high);
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--program-call") return child_main(std::atoi(argv[2]), argv[3]);

  zelt::testing::TempDir home;
  zelt::testing::TestCa ca{"Zelt Bench Root"};
  zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
  auto double_process = zelt::testing::start_call_double(home.path() / "double", ca);
  auto& server = *double_process;
  const int port = server.hello()["port"];
  const auto sent = home.path() / "sent";
  fs::create_directories(sent);
  const auto added = server.command(
      {{"cmd", "add"},
       {"room", kRoom},
       {"identity", "remote"},
       {"name", "Удалённый участник"},
       {"width", 640},
       {"height", 360},
       {"lines",
        {"Доброе утро, коллеги. Начнём с итогов прошлой недели.", "Сборка готова, все тесты прошли.",
         "Ошибку в календаре нашли, исправление будет сегодня вечером.",
         "Документацию обновим до пятницы. Вопросы есть?"}},
       {"sent", sent.string()}});
  if (added.contains("error")) {
    std::fprintf(stderr, "участник не заговорил: %s\n", added.dump().c_str());
    return 1;
  }
  zelt::testing::PulseServer pulse({
      "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "module-null-source source_name=microphone",
  });

  std::vector<double> seconds[2], frames[2], spoken[2], sounding[2];
  for (int run = 0; run < kRuns; ++run) {
    for (int busy = 0; busy < 2; ++busy) {
      std::this_thread::sleep_for(kSettle);
      zelt::testing::LineChild program("/proc/self/exe",
                                       {"--program-call", std::to_string(port), (home.path() / "ca.pem").string()});
      const auto ready = program.read_line(90s);
      if (!ready || !json::parse(*ready).value("heard", false)) {
        std::fprintf(stderr, "прогон %d: голос не пришёл\n", run + 1);
        continue;
      }
      std::optional<zelt::testing::CpuLoad> load;
      if (busy) load.emplace(json::parse(*ready)["cores"].get<std::vector<int>>());
      const double recording_start = monotonic_seconds(Clock::now());
      const auto played = pulse.record("speakers.monitor", kLength);
      load.reset();
      program.write_line("leave");
      program.finish();
      double sent_start = 0;
      const auto file = sent_file(sent, recording_start, sent_start);
      if (!file) continue;
      const auto result = compare(zelt::testing::sounding_frames(read_samples(*file)), sent_start,
                                  zelt::testing::sounding_frames(played), recording_start);
      seconds[busy].push_back(result.seconds_share * 100);
      frames[busy].push_back(result.frames_share * 100);
      spoken[busy].push_back(result.spoken);
      sounding[busy].push_back(zelt::testing::sounding_seconds(played));
      std::fprintf(stderr,
                   "прогон %d (%s): произнесено %d с, дошло %.0f %% секунд, %.0f %% кадров, в динамиках звук %d с\n",
                   run + 1, busy ? "нагрузка" : "покой", result.spoken, result.seconds_share * 100,
                   result.frames_share * 100, zelt::testing::sounding_seconds(played));
    }
  }

  std::printf("%d прогонов по %d с, программа на двух ядрах; медиана (мин–макс)\n", kRuns,
              static_cast<int>(kLength.count()));
  const char* whos[] = {"ядра свободны", "stress-ng --cpu 2×ядра"};
  for (int busy = 0; busy < 2; ++busy) {
    row(whos[busy], "произнесённых секунд в динамиках, %", seconds[busy], "%.0f");
    row(whos[busy], "звучащих кадров в динамиках, %", frames[busy], "%.0f");
    row(whos[busy], "секунд речи у говорящего", spoken[busy], "%.0f");
    row(whos[busy], "секунд звука в динамиках", sounding[busy], "%.0f");
  }
  return 0;
}
