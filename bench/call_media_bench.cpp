// The media engine receiving N remote participants (H.264 720p and Opus)
// from the media server double, beside headless Chromium receiving the same
// room through a minimal page: CPU time per second of call, memory and
// threads, and what each received participant adds to them.
//
// The media server double draws the test pictures and encodes them to H.264
// once per size, then sends the same access units to every receiver, so it
// keeps up with many 720p tracks. The client side does what a
// call does with remote media: it answers the server's offers, plays the
// audio into a null sink, reads it as 16 kHz PCM, and runs the program's own
// video delivery task for every video track, on the program's runtime. In
// place of the stage, each picture handed over is scaled into a 320×180 tile
// picture as the stage does for a 4×4 grid in a 1280×800 window, two such
// pictures a participant (the latest and the one being filled). Nothing is
// painted. Chromium decodes the pictures and shows them in video
// elements of the same size, all on screen in a headless page, composited in
// software.
#include "base/allocator.hpp"
#include "media/engine.hpp"
#include "media/webrtc.hpp"
#include "runtime/runtime.hpp"
#include "support/line_child.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "video_frames.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace asio = boost::asio;
using zelt::testing::run_sync;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace zelt::media;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kWarmUp = 5s;
constexpr auto kWindow = 10s;

struct Figures {
  double cpu_per_second = 0;  // CPU seconds per second of call
  double rss_mb = 0;
  double pss_mb = 0;
  // The part of the PSS in anonymous and shared memory: what received media
  // adds to. The rest, the libraries' pages, is shared with whatever other
  // processes map them at the moment, and so varies from run to run.
  double private_mb = 0;
  double threads = 0;
  double video_fps = 0;  // pictures shown per second, all tracks together
};

// Kilobytes of the line in a /proc file ("VmRSS:", "Pss:").
double proc_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0;
}

double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ------------------------------------------------------------ the client

// The stage's side of one participant's tile, short of painting.
struct Tile {
  kimur::video::Scratch scratch;
  kimur::video::Picture pictures[2];
  int next = 0;
};
constexpr int kTileWidth = 320, kTileHeight = 180;
std::mutex g_tiles_mutex;
std::map<std::string, std::unique_ptr<Tile>> g_tiles;  // under g_tiles_mutex; each tile fed by one task
std::atomic<uint64_t> g_pictures{0};

// Stands in for the native stage's frame call.
void to_tile(const char* id, int32_t width, int32_t height, const uint8_t* luma, int32_t luma_stride,
             const uint8_t* chroma, int32_t chroma_stride, int32_t) {
  Tile* tile = nullptr;
  {
    std::lock_guard lock(g_tiles_mutex);
    auto& slot = g_tiles[id];
    if (!slot) slot = std::make_unique<Tile>();
    tile = slot.get();
  }
  auto& picture = tile->pictures[tile->next];
  tile->next ^= 1;
  if (kimur::video::nv12_picture(width, height, luma, luma_stride, chroma, chroma_stride, kTileWidth, kTileHeight,
                                 tile->scratch, picture)) {
    ++g_pictures;
  }
}

// Stands in for the native stage's removal of a tile.
void remove_tile(const char* id) {
  std::unique_ptr<Tile> gone;
  std::lock_guard lock(g_tiles_mutex);
  if (auto found = g_tiles.find(id); found != g_tiles.end()) gone = std::move(found->second);
  g_tiles.erase(id);
}

// Reads a remote voice as 16 kHz PCM until the stop signal changes, as the
// call's recorder does.
asio::awaitable<void> read_audio(std::shared_ptr<AudioStream> stream, std::shared_ptr<zelt::runtime::Watch<bool>> stop) {
  const uint64_t seen = stop->version();
  for (;;) {
    auto next = co_await (stop->changed(seen) || stream->next());
    if (next.index() == 0 || !std::get<1>(next)) break;
  }
  stream->close();
}

Figures measure_client(int participants) {
  zelt::testing::LineChild server(zelt::testing::system_python(),
                                  {zelt::testing::double_script("media_server.py"),
                                   R"({"fps": 15, "encodedOnce": true})"});
  server.read_line(30s);  // ready
  auto factory = make_factory().value();
  std::shared_ptr<PeerConnection> subscriber;
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<MediaTrack>, std::shared_ptr<RtpReceiver>>> tracks;
  std::vector<IceCandidate> pending;
  auto media_in = [&](const json& payload) { server.write_line(json{{"op", "media-in"}, {"payload", payload}}.dump()); };

  PeerConnectionCallbacks callbacks;
  callbacks.on_ice_candidate = [&](const IceCandidate& c) {
    media_in({{"method", "rtc:ice"},
              {"rtcIceCandidates", json::array({{{"candidate", c.candidate}, {"sdpMid", c.mid},
                                                 {"sdpMLineIndex", c.mline_index}, {"target", "SUBSCRIBER"}}})}});
  };
  callbacks.on_track = [&](std::vector<std::string>, std::shared_ptr<MediaTrack> track,
                           std::shared_ptr<RtpReceiver> receiver) {
    std::lock_guard lock(mutex);
    tracks.emplace_back(std::move(track), std::move(receiver));
  };

  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  std::vector<std::future<void>> tasks;
  size_t started = 0;
  auto handle = [&](const json& payload) {
    const std::string method = payload.value("method", "");
    if (method == "rtc:offer") {
      if (!subscriber) subscriber = factory->create_peer_connection({}, callbacks).value();
      (void)run_sync(subscriber->set_remote_description({SdpType::Offer, payload["description"]["sdp"]}));
      for (auto& c : pending) (void)subscriber->add_ice_candidate(c);
      pending.clear();
      auto answer = run_sync(subscriber->create_answer()).value();
      (void)run_sync(subscriber->set_local_description(answer));
      media_in({{"method", "rtc:answer"}, {"description", {{"type", "answer"}, {"sdp", answer.sdp}}}});
    } else if (method == "rtc:ice") {
      for (auto& item : payload["rtcIceCandidates"]) {
        auto c = parse_candidate(item.value("sdpMid", ""), item.value("sdpMLineIndex", 0), item.value("candidate", ""));
        if (!c) continue;
        if (subscriber && subscriber->current_remote_description()) {
          (void)subscriber->add_ice_candidate(c.value());
        } else {
          pending.push_back(c.value());
        }
      }
    } else if (method == "rtc:participants:update") {
      json sids = json::array();
      for (auto& p : payload["update"]["participants"]) {
        for (auto& t : p["tracks"]) sids.push_back(t["sid"]);
      }
      media_in({{"method", "rtc:track:subscription:change"}, {"subscription", {{"trackSids", sids}, {"subscribe", true}}}});
    }
  };
  auto pump = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = server.read_line(50ms);
      if (line) {
        auto message = json::parse(*line);
        if (message.value("event", "") == "media-out") handle(message["payload"]);
      }
      // Every new track gets its task, as in a call.
      std::lock_guard lock(mutex);
      for (; started < tracks.size(); ++started) {
        auto [track, receiver] = tracks[started];
        if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
          std::shared_ptr<AudioStream> stream(audio->open_stream(16000, 1));
          tasks.push_back(asio::co_spawn(zelt::runtime::strand(), read_audio(stream, stop), asio::use_future));
        } else if (auto video = std::dynamic_pointer_cast<VideoTrack>(track)) {
          tasks.push_back(asio::co_spawn(zelt::runtime::strand(),
                                         zelt::video::receive("tile" + std::to_string(started), video, stop),
                                         asio::use_future));
        }
      }
    }
  };

  for (int i = 0; i < participants; ++i) {
    server.write_line(json{{"op", "add"}, {"identity", "p" + std::to_string(i)}, {"name", "Участник"},
                           {"width", 1280}, {"height", 720}}
                          .dump());
  }
  pump(kWarmUp);
  const double cpu_before = cpu_seconds_self();
  const uint64_t pictures_before = g_pictures.load();
  pump(kWindow);
  Figures out;
  out.cpu_per_second = (cpu_seconds_self() - cpu_before) / std::chrono::duration<double>(kWindow).count();
  out.video_fps = double(g_pictures.load() - pictures_before) / std::chrono::duration<double>(kWindow).count();
  out.rss_mb = proc_kb("/proc/self/status", "VmRSS:") / 1024;
  out.pss_mb = proc_kb("/proc/self/smaps_rollup", "Pss:") / 1024;
  out.private_mb = (proc_kb("/proc/self/smaps_rollup", "Pss_Anon:") + proc_kb("/proc/self/smaps_rollup", "Pss_Shmem:")) / 1024;
  out.threads = proc_kb("/proc/self/status", "Threads:");
  std::fprintf(stderr, "клиент: %zu дорожек\n", tracks.size());
  stop->set(true);
  if (subscriber) subscriber->close();
  for (auto& task : tasks) task.wait();
  server.write_line(R"({"op":"quit"})");
  server.finish();
  return out;
}

// ------------------------------------------------------------ Chromium

struct ProcessFigures {
  double cpu_seconds = 0;
  double rss_kb = 0;
  double pss_kb = 0;
  double private_kb = 0;
  double threads = 0;
};

// CPU time and memory of every process whose command line holds the marker.
ProcessFigures processes_with(const std::string& marker) {
  ProcessFigures out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(marker) == std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    if (values.size() > 12) out.cpu_seconds += (std::stod(values[11]) + std::stod(values[12])) / tick;
    out.rss_kb += proc_kb("/proc/" + pid + "/status", "VmRSS:");
    out.pss_kb += proc_kb("/proc/" + pid + "/smaps_rollup", "Pss:");
    out.private_kb += proc_kb("/proc/" + pid + "/smaps_rollup", "Pss_Anon:") +
                      proc_kb("/proc/" + pid + "/smaps_rollup", "Pss_Shmem:");
    out.threads += proc_kb("/proc/" + pid + "/status", "Threads:");
  }
  closedir(proc);
  return out;
}

std::optional<Figures> measure_chromium(int participants) {
  if (access("/usr/bin/chromium", X_OK) != 0) return std::nullopt;
  zelt::testing::LineChild room(zelt::testing::system_python(),
                                {zelt::testing::double_script("bench_room.py"), "15"});
  auto ready = room.read_line(30s);
  if (!ready) return std::nullopt;
  const int port = json::parse(*ready)["port"];
  zelt::testing::TempDir profile;
  const std::string marker = "--user-data-dir=" + profile.path().string();
  // Tall enough for 25 tiles in rows of four, so that every video is on screen.
  std::vector<std::string> args{"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                "--window-size=1280,1280",
                                "--disable-background-networking", "--no-first-run", "--password-store=basic",
                                "--autoplay-policy=no-user-gesture-required", marker,
                                "http://127.0.0.1:" + std::to_string(port) + "/"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return std::nullopt;
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(3s);  // the page joins
  room.write_line(json{{"op", "add"}, {"count", participants}, {"width", 1280}, {"height", 720}}.dump());
  room.read_line(10s);
  auto pictures = [&] {
    room.write_line(R"({"op":"report"})");
    auto line = room.read_line(10s);
    return line ? json::parse(*line).value("pictures", 0) : 0;
  };
  std::this_thread::sleep_for(kWarmUp);
  const auto before = processes_with(marker);
  const int pictures_before = pictures();
  std::this_thread::sleep_for(kWindow);
  const auto after = processes_with(marker);
  const int pictures_after = pictures();
  Figures out;
  out.cpu_per_second = (after.cpu_seconds - before.cpu_seconds) / std::chrono::duration<double>(kWindow).count();
  out.rss_mb = after.rss_kb / 1024;
  out.pss_mb = after.pss_kb / 1024;
  out.private_mb = after.private_kb / 1024;
  out.threads = after.threads;
  out.video_fps = (pictures_after - pictures_before) / std::chrono::duration<double>(kWindow).count();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  room.finish();
  return out;
}

}  // namespace

// What one more received participant costs: the slope of the least-squares
// line through the rows of one receiver.
double slope(const std::vector<std::pair<int, Figures>>& rows, double Figures::*field) {
  if (rows.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [n, f] : rows) {
    sx += n;
    sy += f.*field;
    sxx += double(n) * n;
    sxy += n * (f.*field);
  }
  const double count = double(rows.size());
  const double d = count * sxx - sx * sx;
  return d == 0 ? 0 : (count * sxy - sx * sy) / d;
}

// Per participant at N: the growth from the smallest room to N, divided by
// the participants added.
void per_participant(const char* who, const std::vector<std::pair<int, Figures>>& rows) {
  if (rows.size() < 2) return;
  const auto& [n0, f0] = rows.front();
  for (const auto& [n, f] : rows) {
    if (n != 16 && n != 25) continue;
    std::printf("%-10s per participant at N = %2d: %6.1f MB PSS (%4.1f anonymous and shared), %6.1f MB RSS, "
                "%5.1f threads\n",
                who, n, (f.pss_mb - f0.pss_mb) / (n - n0), (f.private_mb - f0.private_mb) / (n - n0),
                (f.rss_mb - f0.rss_mb) / (n - n0), (f.threads - f0.threads) / (n - n0));
  }
  std::printf("%-10s linear fit: %6.1f MB PSS (%4.1f anonymous and shared), %5.1f threads per participant; "
              "fixed %6.1f MB PSS\n",
              who, slope(rows, &Figures::pss_mb), slope(rows, &Figures::private_mb), slope(rows, &Figures::threads),
              f0.pss_mb - slope(rows, &Figures::pss_mb) * n0);
}

int main() {
  // The client process's own allocator settings, as its main makes them.
  zelt::allocator::tune_for_media();
  install_engine({"audiotestsrc is-live=true wave=silence", "fakesink sync=true"});
  zelt::video::platform::NativeCalls calls;
  calls.video_frame_nv12 = &to_tile;
  calls.video_remove = &remove_tile;
  zelt::video::platform::set_native_calls(calls);
  std::printf("Pictures: drawn and H.264-encoded by the media server double once per size, then reused for every\n"
              "track and receiver;\n"
              "the client decodes them, hands them to the stage as NV12 as the program does and scales each into\n"
              "a %dx%d tile picture as the stage does, without painting; Chromium decodes them and composites\n"
              "them in software into video elements of that size, all on screen (headless, no GPU).\n",
              kTileWidth, kTileHeight);
  std::printf("%-10s %-12s %10s %10s %10s %12s %8s %12s %14s\n", "receiver", "participants", "CPU s/s", "RSS MB",
              "PSS MB", "anon+shm MB", "threads", "pictures/s", "CPU ms/picture");
  auto row = [](const char* who, int n, const Figures& f) {
    std::printf("%-10s %-12d %10.3f %10.1f %10.1f %12.1f %8.0f %12.1f %14.2f\n", who, n, f.cpu_per_second, f.rss_mb,
                f.pss_mb, f.private_mb, f.threads, f.video_fps,
                f.video_fps > 0 ? 1000 * f.cpu_per_second / f.video_fps : 0.0);
    std::fflush(stdout);
  };
  // ZELT_BENCH_ONLY=n measures one room size; ZELT_BENCH_SIZES="1,16" a list.
  std::vector<int> sizes{1, 4, 9, 16, 25};
  if (const char* only = std::getenv("ZELT_BENCH_ONLY")) sizes = {std::atoi(only)};
  if (const char* list = std::getenv("ZELT_BENCH_SIZES")) {
    sizes.clear();
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  }
  const bool client_only = std::getenv("ZELT_BENCH_CLIENT_ONLY") != nullptr;
  std::vector<std::pair<int, Figures>> client_rows, browser_rows;
  for (int n : sizes) {
    client_rows.emplace_back(n, measure_client(n));
    row("client", n, client_rows.back().second);
    if (client_only) continue;
    if (auto browser = measure_chromium(n)) {
      browser_rows.emplace_back(n, *browser);
      row("chromium", n, *browser);
    }
  }
  per_participant("client", client_rows);
  per_participant("chromium", browser_rows);
  return 0;
}
