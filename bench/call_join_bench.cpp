// Call set-up speed: from joining a room to the first remote audio and the
// first remote video, for the program's call (zelt::call::start with the
// media plane on the media engine, against the service double with its media
// server on loopback) beside a minimal aiortc client joining the same room
// of the same double in the same run.
//
// Each run starts three fresh processes for the program's side. Two start
// the engine's preparation and the reading of the system's trust store in
// the background, as the program does at start-up: in one the first call of the process starts at once (and waits
// for what of the preparation is still running); in the other it starts once
// the preparation is done (as when the user joins after the windows opened
// and sign-in), followed by a later call. The third, for comparison, starts
// no preparation: its first call starts the engine and reads the trust
// store on its own path. The
// aiortc client joins after each run. Five runs; the medians and the spread
// (lowest–highest) are printed, with each median's ratio to the aiortc
// client's.
//
// The program's side uses real PulseAudio devices of a private sound server
// (null sinks and sources), so the device listing is the real one.
// ZELT_BENCH_VERBOSE=1 keeps the call's own log lines on standard error.
#include "base/allocator.hpp"
#include "media/engine.hpp"
#include "media/webrtc.hpp"
#include "support/call_double.hpp"
#include "support/line_child.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_key.hpp"
#include "support/spread.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/call/call.hpp"
#include "zelt/video/video.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr const char* kRoom = "bench";
constexpr auto kLimit = 20s;
// The double tears a session down for a while after its client has gone;
// every join waits this long first, so that none pays for the one before.
constexpr auto kSettle = 1s;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ------------------------------------------------------------ the program's side

std::mutex g_frames_mutex;
std::optional<Clock::time_point> g_first_frame;  // the first picture handed to the stage

void picture_handed() {
  std::lock_guard lock(g_frames_mutex);
  if (!g_first_frame) g_first_frame = Clock::now();
}

// One call from zelt::call::start to the first remote audio and video:
// milliseconds to "В встрече", to the first audio frame (a remote level above
// zero) and to the first picture on the stage; null where none came.
json one_call(int port, const fs::path& dir) {
  {
    std::lock_guard lock(g_frames_mutex);
    g_first_frame.reset();
  }
  const auto started = Clock::now();
  auto call = zelt::call::start(zelt::testing::call_double_services(port), {kRoom, std::nullopt}, "Встреча", "Бенчмарк", dir, nullptr);
  json out = {{"meeting_ms", nullptr}, {"audio_ms", nullptr}, {"video_ms", nullptr}};
  while (Clock::now() - started < kLimit) {
    {
      std::lock_guard lock(call->state()->mutex);
      const auto& state = call->state()->value;
      if (out["meeting_ms"].is_null() && state.status == "В встрече") out["meeting_ms"] = ms_since(started);
      if (out["audio_ms"].is_null()) {
        for (const auto& [sid, participant] : state.participants) {
          if (participant.level > 0) out["audio_ms"] = ms_since(started);
        }
      }
    }
    {
      std::lock_guard lock(g_frames_mutex);
      if (out["video_ms"].is_null() && g_first_frame) {
        out["video_ms"] = std::chrono::duration<double, std::milli>(*g_first_frame - started).count();
      }
    }
    if (!out["audio_ms"].is_null() && !out["video_ms"].is_null()) break;
    std::this_thread::sleep_for(1ms);
  }
  zelt::testing::leave_and_wait(*call);
  return out;
}

// The program's side of one run, in a process of its own. As the program
// starts, the engine is installed and its preparation started in the
// background, beside the reading of the system's trust store. "at-once":
// the first call starts right away and waits for what of the preparation is
// still running; prints {"first", "prepared_ms"}.
// "prepared": the first call starts once the preparation is done (as when
// the user joins after the windows opened and sign-in), then a later call;
// prints {"first", "later", "prepared_ms"}. "cold": no preparation at
// all, the first call starts right away and starts the engine itself, as
// the program did before it prepared the engine (for comparison); prints
// {"first"}.
int child_main(int port, const std::string& ca, const std::string& mode) {
  const auto process_start = Clock::now();
  zelt::allocator::tune_for_media();  // first, as in the program's main
  if (!std::getenv("ZELT_BENCH_VERBOSE")) {
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
  }
  zelt::media::install_engine();
  // "cold": as before the engine and the trust store were prepared; the
  // first call starts its engine and reads the store on its own path.
  if (mode != "cold") {
    zelt::media::start_engine();
    trust::start_preparing_store();
  }
  std::atomic<double> prepared_ms{-1};
  std::thread watch([&] {
    if (mode == "cold") return;
    while (!zelt::media::engine_is_prepared() && Clock::now() - process_start < 60s) std::this_thread::sleep_for(1ms);
    prepared_ms = ms_since(process_start);
  });
  trust::add_test_anchors(ca);
  zelt::testing::install_headless_stage(picture_handed);
  zelt::testing::TempDir dir;
  json out;
  if (mode == "at-once" || mode == "cold") {
    out["first"] = one_call(port, dir.path() / "calls");
    watch.join();
  } else {
    watch.join();
    out["first"] = one_call(port, dir.path() / "calls");
    std::this_thread::sleep_for(kSettle);
    out["later"] = one_call(port, dir.path() / "calls");
  }
  if (mode != "cold") out["prepared_ms"] = prepared_ms.load();
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  // The process ends here without tearing the engine down.
  std::_Exit(0);
}

// ------------------------------------------------------------ figures

// The figures that came, and how many runs gave none.
struct Figures {
  zelt::testing::Spread spread;
  int missing = 0;
};

Figures figures_of(const std::vector<std::optional<double>>& values) {
  Figures out;
  std::vector<double> present;
  for (auto& v : values) {
    if (v) {
      present.push_back(*v);
    } else {
      ++out.missing;
    }
  }
  out.spread = zelt::testing::spread_of(std::move(present));
  return out;
}

std::optional<double> number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

void row(const char* who, const char* what, const std::vector<std::optional<double>>& values,
         std::optional<double> reference = std::nullopt) {
  const auto f = figures_of(values);
  const auto& s = f.spread;
  std::printf("%-36s %-16s %9.0f %9.0f %9.0f", who, what, s.median, s.low, s.high);
  if (reference && *reference > 0) std::printf(" %8.2f×", s.median / *reference);
  if (f.missing) std::printf("   (%d без данных)", f.missing);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--program-call") return child_main(std::atoi(argv[2]), argv[3], argv[4]);

  // The service double with its media server, on a certificate for the
  // signalling host from a test authority.
  zelt::testing::TempDir home;
  zelt::testing::TestCa ca{"Zelt Bench Root"};
  zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
  auto double_process = zelt::testing::start_call_double(home.path() / "double", ca);
  auto& server = *double_process;
  const int port = server.hello()["port"];
  // One remote participant with a microphone and a camera (640×360).
  server.command({{"cmd", "add"}, {"room", kRoom}, {"identity", "remote"}, {"name", "Удалённый участник"},
                  {"width", 640}, {"height", 360}});

  zelt::testing::PulseServer pulse({
      "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "module-sine-source source_name=microphone frequency=440",
  });
  zelt::testing::LineChild client(zelt::testing::system_python(),
                                  {zelt::testing::double_script("join_client.py"), std::to_string(port),
                                   (home.path() / "ca.pem").string()});
  if (!client.read_line(30s)) {
    std::fprintf(stderr, "клиент aiortc не запустился\n");
    return 1;
  }

  using Values = std::vector<std::optional<double>>;
  std::map<std::string, Values> figures;  // "<call>/<what>"
  const auto program_run = [&](const std::string& mode, int run) {
    std::this_thread::sleep_for(kSettle);
    zelt::testing::LineChild program(
        "/proc/self/exe", {"--program-call", std::to_string(port), (home.path() / "ca.pem").string(), mode});
    auto line = program.read_line(120s);
    program.finish();
    if (!line) return;
    const json answer = json::parse(*line);
    for (const char* call : {"first", "later"}) {
      if (!answer.contains(call)) continue;
      const std::string key = mode + "/" + call;
      for (const char* what : {"audio_ms", "video_ms", "meeting_ms"}) figures[key + "/" + what].push_back(number(answer[call][what]));
    }
    if (answer.contains("prepared_ms")) figures["prepared"].push_back(number(answer["prepared_ms"]));
    std::fprintf(stderr, "прогон %d, программа (%s): %s\n", run + 1, mode.c_str(), line->c_str());
  };
  for (int run = 0; run < kRuns; ++run) {
    program_run("cold", run);
    program_run("at-once", run);
    program_run("prepared", run);
    std::this_thread::sleep_for(kSettle);
    client.write_line(json{{"op", "join"}, {"room", kRoom}}.dump());
    if (auto answer = client.read_line(60s)) {
      const json joined = json::parse(*answer);
      figures["aiortc/audio_ms"].push_back(number(joined["audio_ms"]));
      figures["aiortc/video_ms"].push_back(number(joined["video_ms"]));
      std::fprintf(stderr, "прогон %d, aiortc: %s\n", run + 1, answer->c_str());
    }
  }
  client.finish();

  const auto audio = figures_of(figures["aiortc/audio_ms"]).spread.median;
  const auto video = figures_of(figures["aiortc/video_ms"]).spread.median;
  std::printf("%d прогонов, мс от входа в комнату; медиана, наименьшее, наибольшее; доля от aiortc\n", kRuns);
  std::printf("%-36s %-16s %9s %9s %9s %9s\n", "клиент", "что", "медиана", "мин", "макс", "к aiortc");
  row("aiortc", "первый звук", figures["aiortc/audio_ms"]);
  row("aiortc", "первое видео", figures["aiortc/video_ms"]);
  const std::pair<const char*, const char*> calls[] = {
      {"cold/first", "программа, первый, без подготовки"},
      {"at-once/first", "программа, первый, сразу"},
      {"prepared/first", "программа, первый звонок"},
      {"prepared/later", "программа, следующий звонок"},
  };
  for (const auto& [key, who] : calls) {
    row(who, "первый звук", figures[std::string(key) + "/audio_ms"], audio);
    row(who, "первое видео", figures[std::string(key) + "/video_ms"], video);
    row(who, "«В встрече»", figures[std::string(key) + "/meeting_ms"]);
  }
  row("программа", "движок готов", figures["prepared"]);
  return 0;
}
