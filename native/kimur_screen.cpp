// Screen sharing on X11: the displays (each monitor of each X screen) and the
// window manager's client windows as a JSON list with JPEG previews, and at
// most one capture at a time that grabs its source 30 times a second into
// NV12 frames. Every X request runs on our own connections, and those that
// name a window answer its disappearance as a value, so a window that
// vanishes ends a capture instead of the process.
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"
#include "x11_pictures.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kimur::x11::Rect;

constexpr int kMaxWindows = 40;
constexpr double kPreviewSide = 320;
constexpr double kCaptureSide = 1920;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);

// A shareable source of the latest listing.
struct Source {
  bool display = false;
  int screen = 0;
  Window window = 0;  // windows only
  Rect rect;          // displays: the monitor's part of its screen
  int width = 0, height = 0;
};

// One capture; its thread owns the X connection.
struct Share {
  kimur_frame_callback on_frame = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool finished = false;  // the thread delivers no more frames
  std::thread::id thread;

  // Ends the capture and, unless called from the capture's own thread (from
  // one of its callbacks), waits until no frame is being delivered any more,
  // so nothing arrives after the stop and the connection is closed.
  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    wake.notify_all();
    if (thread == std::this_thread::get_id()) return;
    wake.wait(lock, [&] { return finished; });
  }

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
  }
};

// The process-wide state of screen sharing, behind one lock that is never held
// while a callback of the caller runs.
struct State {
  std::mutex mutex;
  std::map<std::string, Source> sources;
  std::shared_ptr<Share> share;
  kimur_stopped_callback stopped = nullptr;
  // Raised by every start and stop, so a start that completes late knows it
  // was overtaken.
  uint64_t generation = 0;
};

State& state() {
  static State* s = new State;  // lives until the process ends; capture threads may outlast main
  return *s;
}

// Tests hold starts back here to order them against stops.
struct StartGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool held = false;

  void pass() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return !held; });
  }
};

StartGate& start_gate() {
  static StartGate* gate = new StartGate;
  return *gate;
}

void log_line(const std::string& text) { std::fprintf(stderr, "[kimur] %s\n", text.c_str()); }

std::string error_form(std::string text) {
  for (char& c : text)
    if (c == '"') c = '\'';
  return nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ------------------------------------------------------------ X properties

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

using kimur::x11::long_property;
using kimur::x11::text_property;

std::string window_title(Display* display, Window window) {
  std::string title = text_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"));
  if (title.empty()) title = text_property(display, window, XA_WM_NAME, AnyPropertyType);
  return title;
}

// The class part of WM_CLASS ("instance\0class\0").
std::string window_app(Display* display, Window window) {
  const std::string both = text_property(display, window, XA_WM_CLASS, XA_STRING);
  const size_t split = both.find('\0');
  if (split == std::string::npos) return "";
  const std::string app = both.substr(split + 1);
  return app.substr(0, app.find('\0'));
}

// Ordinary application windows only: no panels, desktops, menus or tooltips.
bool ordinary_window(Display* display, Window window) {
  const auto types = long_property(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (types.empty()) return true;
  const Atom normal = atom(display, "_NET_WM_WINDOW_TYPE_NORMAL");
  const Atom dialog = atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  return types.front() == normal || types.front() == dialog;
}

// The monitors of one X screen; the whole screen when RandR knows none.
std::vector<Rect> monitors(Display* display, int screen) {
  const Window root = RootWindow(display, screen);
  std::vector<Rect> found;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count)) {
      for (int i = 0; i < count; ++i) found.push_back(Rect{list[i].x, list[i].y, list[i].width, list[i].height});
      XRRFreeMonitors(list);
    }
  }
  if (found.empty()) found.push_back(Rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  return found;
}

void add_thumb(nlohmann::json& item, Display* display, Window root, const Rect& rect) {
  auto picture = kimur::x11::grab(display, root, rect);
  if (!picture) return;
  const auto [w, h] = kimur::x11::scaled(rect.width, rect.height, kPreviewSide);
  if (auto url = kimur::x11::jpeg_data_url(*picture, std::max(w, 2), std::max(h, 2))) item["thumb"] = *url;
}

// ------------------------------------------------------------ listing

void list_sources(kimur_json_callback on_sources) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    on_sources(error_form("нет доступа к записи экрана").c_str());
    return;
  }
  std::string text;
  {
    nlohmann::json list = nlohmann::json::array();
    std::map<std::string, Source> found;

    std::vector<Source> displays;
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
      for (const Rect& rect : monitors(display, screen)) {
        Source source;
        source.display = true;
        source.screen = screen;
        source.rect = rect;
        source.width = rect.width;
        source.height = rect.height;
        displays.push_back(source);
      }
    }
    for (size_t i = 0; i < displays.size(); ++i) {
      const Source& source = displays[i];
      const std::string id = "display:" + std::to_string(i);
      nlohmann::json item{{"id", id},
                          {"kind", "display"},
                          {"title", displays.size() < 2 ? std::string("Весь экран") : "Экран " + std::to_string(i + 1)},
                          {"width", source.width},
                          {"height", source.height}};
      add_thumb(item, display, RootWindow(display, source.screen), source.rect);
      list.push_back(std::move(item));
      found[id] = source;
    }

    const auto own_pid = static_cast<uint32_t>(getpid());
    int windows = 0;
    for (int screen = 0; screen < ScreenCount(display) && windows < kMaxWindows; ++screen) {
      const Window root = RootWindow(display, screen);
      for (Window window : long_property(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW)) {
        if (windows >= kMaxWindows) break;
        const auto placed = kimur::x11::place(display, window, root);
        const Rect* rect = &placed.rect;
        if (!placed.shown || rect->width < 120 || rect->height < 80) continue;
        const auto pid = long_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
        if (!pid.empty() && pid.front() == own_pid) continue;  // this program's own windows
        if (!ordinary_window(display, window)) continue;
        const std::string title = window_title(display, window);
        if (title.empty()) continue;

        Source source;
        source.screen = screen;
        source.window = window;
        source.width = rect->width;
        source.height = rect->height;
        const std::string id = "window:" + std::to_string(window);
        nlohmann::json item{{"id", id},        {"kind", "window"},         {"title", title},
                            {"app", window_app(display, window)}, {"width", rect->width}, {"height", rect->height}};
        add_thumb(item, display, root, *rect);
        list.push_back(std::move(item));
        found[id] = source;
        ++windows;
      }
    }
    {
      std::lock_guard lock(state().mutex);
      state().sources = std::move(found);
    }
    try {
      text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
      text = "[]";
    }
  }
  XCloseDisplay(display);
  on_sources(text.c_str());
}

// ------------------------------------------------------------ capture

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Grabs the source until the share is stopped or the source is gone; true
// when it ended by itself.
bool capture_frames(Display* display, const Source& source, Share& share, int width, int height) {
  const Window root = RootWindow(display, source.screen);
  std::vector<uint8_t> nv12;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(share.mutex);
      if (share.wake.wait_until(lock, next, [&] { return share.stopping; })) return false;
    }
    next += kFrameInterval;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + kFrameInterval;

    Rect rect = source.rect;
    if (!source.display) {
      const auto placed = kimur::x11::place(display, source.window, root);
      if (!placed.exists) return true;  // the window was closed
      if (!placed.shown) continue;      // hidden for now: no frame
      rect = placed.rect;
    }
    auto picture = kimur::x11::grab(display, root, rect);
    if (!picture) continue;
    kimur::x11::to_nv12(*picture, width, height, nv12);
    kimur_pixel_buffer buffer{};
    buffer.format = KIMUR_PIXEL_NV12;
    buffer.width = width;
    buffer.height = height;
    buffer.planes[0] = nv12.data();
    buffer.planes[1] = nv12.data() + size_t(width) * height;
    buffer.strides[0] = width;
    buffer.strides[1] = width;
    if (share.on_frame) share.on_frame(&buffer, now_us());
  }
}

void run_capture(std::shared_ptr<Share> share, Source source, uint64_t generation,
                 kimur_started_callback on_started) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    share->finish();
    log_line("демонстрация не началась: нет связи с X-сервером");
    if (on_started) on_started(0, 0, 0);
    return;
  }
  const bool present =
      source.display || kimur::x11::place(display, source.window, RootWindow(display, source.screen)).exists;
  const auto [width, height] = kimur::x11::scaled(source.width, source.height, kCaptureSide);
  start_gate().pass();
  bool current = false;
  if (present) {
    std::lock_guard lock(state().mutex);
    current = state().generation == generation;
    if (current) state().share = share;
  }
  if (!present) log_line("демонстрация не началась: окно закрыто");
  if (!present || !current) {
    // A stop or a newer start came first: this capture never runs.
    XCloseDisplay(display);
    share->finish();
    if (on_started) on_started(0, 0, 0);
    return;
  }
  if (on_started) on_started(1, width, height);

  const bool ended = capture_frames(display, source, *share, std::max(width, 2), std::max(height, 2));
  XCloseDisplay(display);
  share->finish();
  if (!ended) return;
  log_line("демонстрация остановлена: окно закрыто");
  kimur_stopped_callback stopped = nullptr;
  {
    std::lock_guard lock(state().mutex);
    if (state().share == share) stopped = state().stopped;
  }
  if (stopped) stopped();
}

// Ends the running capture without telling its caller; the caller's lock is held.
std::shared_ptr<Share> take_share_locked() {
  State& s = state();
  ++s.generation;
  s.stopped = nullptr;
  return std::exchange(s.share, nullptr);
}

}  // namespace

namespace kimur::capture::testing {

void hold_screen_starts(bool hold) {
  std::lock_guard lock(start_gate().mutex);
  start_gate().held = hold;
  start_gate().opened.notify_all();
}

}  // namespace kimur::capture::testing

extern "C" {

void kimur_screen_sources(kimur_json_callback on_sources) {
  if (!on_sources) return;
  std::thread([on_sources] { list_sources(on_sources); }).detach();
}

void kimur_screen_start(const char* source_id, kimur_frame_callback on_frame, kimur_stopped_callback on_stop,
                        kimur_started_callback on_started) {
  std::shared_ptr<Share> old;
  std::optional<Source> source;
  uint64_t generation = 0;
  {
    std::lock_guard lock(state().mutex);
    old = take_share_locked();
    generation = state().generation;
    if (source_id) {
      auto found = state().sources.find(source_id);
      if (found != state().sources.end()) source = found->second;
    }
    if (source) state().stopped = on_stop;
  }
  if (old) old->stop();
  if (!source) {
    if (on_started) on_started(0, 0, 0);
    return;
  }
  auto share = std::make_shared<Share>();
  share->on_frame = on_frame;
  std::lock_guard lock(share->mutex);  // the thread's id is known before it can be stopped
  std::thread worker([share, source = *source, generation, on_started] {
    run_capture(share, source, generation, on_started);
  });
  share->thread = worker.get_id();
  worker.detach();
}

void kimur_screen_stop(void) {
  std::shared_ptr<Share> old;
  {
    std::lock_guard lock(state().mutex);
    old = take_share_locked();
  }
  if (old) old->stop();
}

}  // extern "C"
