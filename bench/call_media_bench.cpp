// The media engine receiving N remote participants (H.264 720p and Opus)
// from the media server double, beside headless Chromium receiving the same
// room through a minimal page: CPU time per second of call, memory and
// threads, and what each received participant adds to them.
//
// The media server double draws the test pictures and encodes them to H.264
// once per size, then sends the same access units to every receiver, so it
// keeps up with many 720p tracks. The client side does what a call does with
// remote media: it answers the server's offers, plays the audio into a null
// sink, reads it as 16 kHz PCM, and runs the program's own video delivery
// task for every video track into the program's video stage, in a real
// window on a display server of the benchmark's own (Xvfb): the stage under
// a transparent web view with a blank page, as in the call window, every
// video in a 320×180 tile, four a row, all on screen, as Chromium's page
// lays them out. Chromium decodes the pictures and shows them in video
// elements of that size, all on screen in a headless page, composited in
// software in its own processes.
//
// What each side spends is counted in all its processes: the client's own,
// its display server's and its web view's (WebKit's web and network
// processes); every process of the Chromium instance. Run it pinned to a
// set of cores (taskset -c 4-7 bench_call_media): both sides, and the
// doubles, inherit the set. Each row is the window of median CPU out of
// three in a row, on both sides.
#include "base/allocator.hpp"
#include "kimur_video.h"
#include "media/engine.hpp"
#include "media/webrtc.hpp"
#include "runtime/runtime.hpp"
#include "support/line_child.hpp"
#include "support/private_display.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "video_stage.hpp"
#include "zelt/stream_stop.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace asio = boost::asio;
using zelt::testing::run_sync;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace zelt::media;

constexpr auto kWarmUp = 5s;
constexpr auto kWindow = 10s;

struct Figures {
  double cpu_per_second = 0;  // CPU seconds per second of call, all the side's processes
  double rss_mb = 0;          // summed over the processes
  double pss_mb = 0;
  // The part of the PSS in anonymous and shared memory: what received media
  // adds to. The rest, the libraries' pages, is shared with whatever other
  // processes map them at the moment, and so varies from run to run.
  double private_mb = 0;
  double threads = 0;
  double video_fps = 0;  // pictures shown per second, all tracks together
  std::string load;      // the machine's load averages when the row was measured
  std::string parts;     // how the CPU divides among the side's processes, where it says
};

// Kilobytes of the line in a /proc file ("VmRSS:", "Pss:").
double proc_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0;
}

std::string read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The 1, 5 and 15 minute load averages of the machine.
std::string machine_load() {
  std::istringstream in(read_text("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The cores this process may run on, as "0-3,6".
std::string allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (!CPU_ISSET(core, &set)) continue;
    int last = core;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += last == core ? std::to_string(core) : std::to_string(core) + "-" + std::to_string(last);
    core = last;
  }
  return out;
}

// CPU time and memory of a set of processes.
struct ProcessFigures {
  std::map<pid_t, double> cpu_seconds;  // of each process
  double rss_kb = 0;
  double pss_kb = 0;
  double private_kb = 0;
  double threads = 0;
};

ProcessFigures processes(const std::set<pid_t>& pids) {
  ProcessFigures out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string text = read_text(dir + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    if (values.size() > 12) out.cpu_seconds[pid] = (std::stod(values[11]) + std::stod(values[12])) / tick;
    out.rss_kb += proc_kb(dir + "/status", "VmRSS:");
    out.pss_kb += proc_kb(dir + "/smaps_rollup", "Pss:");
    out.private_kb += proc_kb(dir + "/smaps_rollup", "Pss_Anon:") + proc_kb(dir + "/smaps_rollup", "Pss_Shmem:");
    out.threads += proc_kb(dir + "/status", "Threads:");
  }
  return out;
}

// CPU seconds per second of the measured window, counted in the processes
// that lived through all of it.
double cpu_per_second(const ProcessFigures& before, const ProcessFigures& after) {
  double seconds = 0;
  for (const auto& [pid, cpu] : after.cpu_seconds) {
    if (const auto found = before.cpu_seconds.find(pid); found != before.cpu_seconds.end()) seconds += cpu - found->second;
  }
  return seconds / std::chrono::duration<double>(kWindow).count();
}

// A row of figures from the processes' state before and after the measured
// window, and the pictures shown in it.
Figures figures(const ProcessFigures& before, const ProcessFigures& after, double pictures) {
  const double seconds = std::chrono::duration<double>(kWindow).count();
  Figures out;
  out.cpu_per_second = cpu_per_second(before, after);
  out.video_fps = pictures / seconds;
  out.rss_mb = after.rss_kb / 1024;
  out.pss_mb = after.pss_kb / 1024;
  out.private_mb = after.private_kb / 1024;
  out.threads = after.threads;
  out.load = machine_load();
  return out;
}

// A side's row: three measured windows in a row, and the one of median CPU,
// so that a moment of load from elsewhere on the machine does not decide a
// row. wait() lets one window pass and answers what else the side counted
// in it; pictures() counts the pictures shown so far.
struct Window {
  Figures figures;
  ProcessFigures before, after;
  double counted = 0;  // what wait() answered
};

template <class Wait, class Pictures>
Window median_window(const std::set<pid_t>& pids, Wait wait, Pictures pictures) {
  std::vector<Window> windows;
  for (int i = 0; i < 3; ++i) {
    Window w;
    w.before = processes(pids);
    const double shown_before = pictures();
    w.counted = wait();
    w.after = processes(pids);
    w.figures = figures(w.before, w.after, pictures() - shown_before);
    windows.push_back(std::move(w));
  }
  std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    return a.figures.cpu_per_second < b.figures.cpu_per_second;
  });
  return windows[1];
}

// Every process whose command line or environment holds the marker.
std::set<pid_t> processes_marked(const std::string& marker) {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text("/proc/" + pid + "/cmdline").find(marker) != std::string::npos ||
        read_text("/proc/" + pid + "/environ").find(marker) != std::string::npos) {
      out.insert(std::stoi(pid));
    }
  }
  closedir(proc);
  return out;
}

// The WebKit processes of this process's web views (its children).
std::set<pid_t> web_view_processes() {
  std::set<pid_t> out;
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_text("/proc/" + pid + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == parent && text.compare(open + 1, 6, "WebKit") == 0) out.insert(std::stoi(pid));
  }
  closedir(proc);
  return out;
}

// Runs the function on a thread of its own while this (the main) thread
// runs the GTK main loop, which the stage needs; answers its result.
template <class F>
auto with_main_loop(F&& f) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto result = std::async(std::launch::async, [&] {
    struct Quit {
      GMainLoop* loop;
      ~Quit() {
        g_idle_add(
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop);
      }
    } quit{loop};
    return f();
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return result.get();
}

// ------------------------------------------------------------ the client

// Chromium's page: 320×180 videos, four a row, in a 1280×1280 viewport.
constexpr int kTileWidth = 320, kTileHeight = 180, kTilesPerRow = 4, kViewSize = 1280;
// The call page's tiles have rounded corners.
constexpr double kTileRadius = 12;

std::atomic<uint64_t> g_paints{0};  // paints of the stage

// The call window's part that matters here: the stage under a transparent
// web view showing a blank page.
struct CallWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

CallWindow open_call_window() {
  CallWindow out;
  out.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(out.window), kViewSize, kViewSize);
  gtk_window_move(GTK_WINDOW(out.window), 0, 0);
  GtkWidget* overlay = gtk_overlay_new();
  out.view = webkit_web_view_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), out.view);
  gtk_container_add(GTK_CONTAINER(out.window), overlay);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(out.view), "<!doctype html><body style='margin:0'></body>", nullptr);
  gtk_widget_show_all(out.window);
  if (kimur_video_attach(out.view, 23 / 255.0, 24 / 255.0, 27 / 255.0) != 1) std::fprintf(stderr, "сцена не подложена\n");
  g_signal_connect(kimur::video::current_stage(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                     ++g_paints;
                     return FALSE;
                   }),
                   nullptr);
  return out;
}

std::string video_id(int index) { return "video" + std::to_string(index); }

// The tiles as the page would report them: Chromium's page's places.
void place_tiles(int count) {
  for (int i = 0; i < count; ++i) {
    kimur_video_layout(video_id(i).c_str(), (i % kTilesPerRow) * kTileWidth, (i / kTilesPerRow) * kTileHeight,
                       kTileWidth, kTileHeight, kTileRadius, 0, 0, 1, 0, 0, nullptr);
  }
}

std::atomic<uint64_t> g_pictures{0};

// The stage's frame calls, counting the pictures handed to it.
void to_stage(const char* id, const kimur_pixel_buffer* picture, int32_t rotation) {
  ++g_pictures;
  kimur_video_frame(id, picture, rotation);
}

void nv12_to_stage(const char* id, int32_t width, int32_t height, const uint8_t* luma, int32_t luma_stride,
                   const uint8_t* chroma, int32_t chroma_stride, int32_t rotation) {
  ++g_pictures;
  kimur_video_frame_nv12(id, width, height, luma, luma_stride, chroma, chroma_stride, rotation);
}

// The client's processes: its own, its display server's and its web view's.
std::set<pid_t> client_processes() {
  auto out = web_view_processes();
  out.insert(getpid());
  out.insert(zelt::testing::private_display().server_pid());
  return out;
}

// Reads a remote voice as 16 kHz PCM until the stop signal changes, as the
// call's recorder does.
asio::awaitable<void> read_audio(std::shared_ptr<AudioStream> stream, std::shared_ptr<zelt::runtime::Watch<bool>> stop) {
  {
    const zelt::CloseAtStop<AudioFrame> at_stop(co_await asio::this_coro::executor, stream, stop, stop->version());
    while (co_await stream->next()) {
    }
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
  int videos = 0;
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
                                         zelt::video::receive(video_id(videos++), video, stop),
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
  place_tiles(participants);
  pump(kWarmUp);
  const pid_t display = zelt::testing::private_display().server_pid();
  const Window window = median_window(
      client_processes(),
      [&] {
        const uint64_t paints_before = g_paints.load();
        pump(kWindow);
        return double(g_paints.load() - paints_before);
      },
      [] { return double(g_pictures.load()); });
  const double paints = window.counted / std::chrono::duration<double>(kWindow).count();
  Figures out = window.figures;
  const auto one = [&](pid_t pid) {
    ProcessFigures b, a;
    if (window.before.cpu_seconds.count(pid)) b.cpu_seconds[pid] = window.before.cpu_seconds.at(pid);
    if (window.after.cpu_seconds.count(pid)) a.cpu_seconds[pid] = window.after.cpu_seconds.at(pid);
    return cpu_per_second(b, a);
  };
  const double own_cpu = one(getpid()), server_cpu = one(display);
  char parts[200];
  std::snprintf(parts, sizeof parts,
                "process %.3f, X server %.3f, web view %.3f CPU s/s; X server %.1f MB anon+shm; %.0f stage paints/s",
                own_cpu, server_cpu, out.cpu_per_second - own_cpu - server_cpu, processes({display}).private_kb / 1024,
                paints);
  out.parts = parts;
  std::fprintf(stderr, "клиент: %zu дорожек\n", tracks.size());
  stop->set(true);
  if (subscriber) subscriber->close();
  for (auto& task : tasks) task.wait();
  kimur_video_clear();
  server.write_line(R"({"op":"quit"})");
  server.finish();
  return out;
}

// The web view's own cost, the same at any room size: its processes'
// memory and their CPU while nothing happens in the call window.
Figures measure_web_view() {
  std::this_thread::sleep_for(2s);
  const auto pids = web_view_processes();
  const auto before = processes(pids);
  std::this_thread::sleep_for(kWindow);
  const auto after = processes(pids);
  return figures(before, after, 0);
}

// ------------------------------------------------------------ Chromium

std::optional<Figures> measure_chromium(int participants) {
  if (access("/usr/bin/chromium", X_OK) != 0) return std::nullopt;
  zelt::testing::LineChild room(zelt::testing::system_python(),
                                {zelt::testing::double_script("bench_room.py"), "15"});
  auto ready = room.read_line(30s);
  if (!ready) return std::nullopt;
  const int port = json::parse(*ready)["port"];
  zelt::testing::TempDir profile;
  // Its processes carry the profile in their command line (those started by
  // its zygotes) or in their environment (the browser and its crash handlers).
  const std::string marker = "--user-data-dir=" + profile.path().string();
  const std::string env_marker = "ZELT_BENCH_BROWSER=" + profile.path().string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_marker);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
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
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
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
  auto pids = processes_marked(marker);
  for (pid_t p : processes_marked(env_marker)) pids.insert(p);
  const Figures out = median_window(
                            pids,
                            [] {
                              std::this_thread::sleep_for(kWindow);
                              return 0.0;
                            },
                            [&] { return double(pictures()); })
                            .figures;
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

// The two sides in one line per room size: whole CPU, client ÷ Chromium; and
// the memory that each participant adds, by the linear fit.
void compare(const std::vector<std::pair<int, Figures>>& client, const std::vector<std::pair<int, Figures>>& browser) {
  for (const auto& [n, c] : client) {
    for (const auto& [m, b] : browser) {
      if (m == n && b.cpu_per_second > 0 && b.video_fps > 0 && c.video_fps > 0) {
        // Chromium drops pictures when it falls behind; per picture shown
        // counts what each spends on the pictures it did show.
        std::printf("client ÷ chromium at N = %2d: whole CPU %.2f, CPU per picture shown %.2f\n", n,
                    c.cpu_per_second / b.cpu_per_second,
                    (c.cpu_per_second / c.video_fps) / (b.cpu_per_second / b.video_fps));
      }
    }
  }
  const double browser_memory = slope(browser, &Figures::private_mb);
  if (browser_memory > 0) {
    std::printf("client ÷ chromium, anonymous and shared memory per participant (linear fit): %.2f\n",
                slope(client, &Figures::private_mb) / browser_memory);
  }
}

int main() {
  // The client process's own allocator settings, as its main makes them.
  zelt::allocator::tune_for_media();
  // A display of the benchmark's own, so that its server's CPU is the
  // client's alone; tall enough for 25 tiles in rows of four.
  if (const auto failure = zelt::testing::private_display().start("1280x1400x24")) {
    std::fprintf(stderr, "no display: %s\n", failure->c_str());
    return 1;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  install_engine({"audiotestsrc is-live=true wave=silence", "fakesink sync=true"});
  zelt::video::platform::NativeCalls calls;
  calls.video_frame = &to_stage;
  calls.video_frame_nv12 = &nv12_to_stage;
  zelt::video::platform::set_native_calls(calls);
  const CallWindow window = open_call_window();
  std::printf("Pictures: drawn and H.264-encoded by the media server double once per size, then reused for every\n"
              "track and receiver.\n"
              "The client decodes them and hands them to its video stage as the program does; the stage draws each\n"
              "in a %dx%d tile (corner radius %.0f), four a row, all on screen, in a %dx%d window under a\n"
              "transparent web view, on an Xvfb display of its own. Chromium decodes them and composites them in\n"
              "software into video elements of that size, four a row, all on screen (headless, no GPU).\n"
              "CPU: the client's process, its X server and its web view's processes; every Chromium process.\n"
              "Memory: the same processes summed; pictures/s: handed to the stage, or presented by Chromium.\n"
              "Each row: after 5 s of warm-up, three 10 s windows; the one of median CPU is shown.\n"
              "Cores allowed: %s (both sides and the doubles alike). Load: 1, 5 and 15 minute averages.\n",
              kTileWidth, kTileHeight, kTileRadius, kViewSize, kViewSize, allowed_cores().c_str());
  const Figures web = with_main_loop(&measure_web_view);
  std::printf("client's web view (WebKit web and network processes, blank transparent page), at any N: "
              "%.1f MB PSS (%.1f anonymous and shared), %.0f threads, %.3f CPU s/s idle; load %s\n",
              web.pss_mb, web.private_mb, web.threads, web.cpu_per_second, web.load.c_str());
  std::printf("%-10s %-12s %10s %10s %10s %12s %8s %12s %14s  %s\n", "receiver", "participants", "CPU s/s", "RSS MB",
              "PSS MB", "anon+shm MB", "threads", "pictures/s", "CPU ms/picture", "load");
  auto row = [](const char* who, int n, const Figures& f) {
    std::printf("%-10s %-12d %10.3f %10.1f %10.1f %12.1f %8.0f %12.1f %14.2f  %s\n", who, n, f.cpu_per_second,
                f.rss_mb, f.pss_mb, f.private_mb, f.threads, f.video_fps,
                f.video_fps > 0 ? 1000 * f.cpu_per_second / f.video_fps : 0.0, f.load.c_str());
    if (!f.parts.empty()) std::printf("%-10s %-12s of which: %s\n", "", "", f.parts.c_str());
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
    client_rows.emplace_back(n, with_main_loop([n] { return measure_client(n); }));
    row("client", n, client_rows.back().second);
    if (client_only) continue;
    if (auto browser = measure_chromium(n)) {
      browser_rows.emplace_back(n, *browser);
      row("chromium", n, *browser);
    }
  }
  per_participant("client", client_rows);
  per_participant("chromium", browser_rows);
  compare(client_rows, browser_rows);
  gtk_widget_destroy(window.window);
  return 0;
}
