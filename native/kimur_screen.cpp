// Screen sharing on X11: the displays (each monitor of each X screen) and the
// window manager's client windows as a JSON list with JPEG previews, and at
// most one capture at a time that reads its source 30 times a second into
// NV12 frames, with the pointer drawn in. A window is read from its own
// contents, so nothing that covers it is shared; a display is read without
// this program's own windows. Every X request runs on our own connections,
// and those that name a window answer its disappearance as a value, so a
// window that vanishes ends a capture instead of the process.
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"
#include "x11_pictures.hpp"
#include "x11_reader.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kimur::x11::Picture;
using kimur::x11::Reader;
using kimur::x11::Rect;
using Clock = std::chrono::steady_clock;

constexpr int kMaxWindows = 40;
constexpr double kPreviewSide = 320;
constexpr double kCaptureSide = 1920;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);
constexpr const char* kNoAccess = "нет доступа к записи экрана";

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

// An X connection of our own, closed when it goes.
using Connection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;
Connection open_connection() { return Connection(XOpenDisplay(nullptr), &XCloseDisplay); }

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

// Whether a window carries this process's id.
bool own_window(Display* display, Window window) {
  const auto pid = long_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
  return !pid.empty() && pid.front() == static_cast<uint32_t>(getpid());
}

// Tells whether a top-level window (a child of a root: a window manager's
// frame, or a window it does not manage, such as a menu) is this program's:
// it or a window in it carries this process's id. Answers are kept for a
// while, since a display share asks on every frame.
class OwnWindows {
 public:
  explicit OwnWindows(Display* display) : m_display(display) {}

  bool operator()(Window top) {
    const auto now = Clock::now();
    if (now - m_since > std::chrono::seconds(2)) {
      m_known.clear();
      m_since = now;
    }
    auto [known, fresh] = m_known.try_emplace(top, false);
    if (fresh) {
      known->second = own_window(m_display, top);
      for (Window inner : kimur::x11::children(m_display, top)) {
        if (known->second) break;
        known->second = own_window(m_display, inner);
      }
    }
    return known->second;
  }

 private:
  Display* m_display;
  std::map<Window, bool> m_known;
  Clock::time_point m_since = Clock::now();
};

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

// The managed windows of a screen, the topmost first.
std::vector<Window> stacked_windows(Display* display, Window root) {
  const auto stacked = long_property(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (!stacked.empty()) return std::vector<Window>(stacked.rbegin(), stacked.rend());
  const auto mapped = long_property(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW);
  return std::vector<Window>(mapped.begin(), mapped.end());
}

// ------------------------------------------------------------ listing

// One entry of a listing before its preview is taken.
struct Entry {
  std::string id;
  nlohmann::json item;
  Source source;
};

// A source's picture as shown, without this program's windows and without the pointer.
bool read_source(Display* display, Reader& reader, OwnWindows& own, const Source& source, Picture& picture) {
  if (!source.display) return reader.window(source.window, picture);
  return reader.root(RootWindow(display, source.screen), source.rect, std::ref(own), picture);
}

std::string list_sources(Display* display) {
  Reader reader(display);
  OwnWindows own(display);
  std::vector<Entry> entries;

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
    entries.push_back(Entry{id,
                            {{"id", id},
                             {"kind", "display"},
                             {"title", displays.size() < 2 ? std::string("Весь экран") : "Экран " + std::to_string(i + 1)},
                             {"width", source.width},
                             {"height", source.height}},
                            source});
  }

  int windows = 0;
  for (int screen = 0; screen < ScreenCount(display) && windows < kMaxWindows; ++screen) {
    const Window root = RootWindow(display, screen);
    for (Window window : stacked_windows(display, root)) {
      if (windows >= kMaxWindows) break;
      const auto placed = kimur::x11::place(display, window, root);
      const Rect& rect = placed.rect;
      if (!placed.shown || rect.width < 120 || rect.height < 80) continue;
      if (own_window(display, window)) continue;
      if (!ordinary_window(display, window)) continue;
      const std::string title = window_title(display, window);
      if (title.empty()) continue;

      Source source;
      source.screen = screen;
      source.window = window;
      source.width = rect.width;
      source.height = rect.height;
      const std::string id = "window:" + std::to_string(window);
      entries.push_back(Entry{id,
                              {{"id", id},
                               {"kind", "window"},
                               {"title", title},
                               {"app", window_app(display, window)},
                               {"width", rect.width},
                               {"height", rect.height}},
                              source});
      reader.redirect(window);
      ++windows;
    }
  }

  // Windows just kept off the screen (the listed ones, and those beneath
  // this program's windows) first redraw what was covered.
  Picture picture;
  for (const Source& source : displays) read_source(display, reader, own, source, picture);
  XSync(display, False);
  std::this_thread::sleep_for(kimur::x11::kRedrawTime);

  nlohmann::json list = nlohmann::json::array();
  std::map<std::string, Source> found;
  for (Entry& entry : entries) {
    if (read_source(display, reader, own, entry.source, picture)) {
      const auto [w, h] = kimur::x11::scaled(picture.width, picture.height, kPreviewSide);
      if (auto url = kimur::x11::jpeg_data_url(picture, std::max(w, 2), std::max(h, 2))) entry.item["thumb"] = *url;
    }
    list.push_back(std::move(entry.item));
    found[entry.id] = entry.source;
  }
  {
    std::lock_guard lock(state().mutex);
    state().sources = std::move(found);
  }
  try {
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "[]";
  }
}

// The listing's text: the list, or its error form when there is no X server
// to ask or the listing failed.
std::string listing() {
  try {
    const Connection display = open_connection();
    if (!display) return error_form(kNoAccess);
    return list_sources(display.get());
  } catch (const std::exception& e) {
    log_line(std::string("список источников не составлен: ") + e.what());
  } catch (...) {
    log_line("список источников не составлен");
  }
  return error_form(kNoAccess);
}

// ------------------------------------------------------------ capture

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Reads the source until the share is stopped or the source is gone; true
// when it ended by itself.
bool capture_frames(Display* display, Reader& reader, const Source& source, Share& share, int width, int height) {
  const Window root = RootWindow(display, source.screen);
  OwnWindows own(display);
  Picture picture, scratch;
  std::vector<uint8_t> nv12;
  // A window that has just been kept off the screen, or that shows again
  // after it was hidden, first redraws what was covered: the shared window,
  // or those beneath this program's windows, which a first reading of the
  // display keeps off the screen.
  if (source.display) reader.root(root, source.rect, std::ref(own), picture);
  auto next = Clock::now() + kimur::x11::kRedrawTime;
  Clock::time_point redrawn = next;
  bool hidden = false;
  for (;;) {
    {
      std::unique_lock lock(share.mutex);
      if (share.wake.wait_until(lock, next, [&] { return share.stopping; })) return false;
    }
    const auto now = Clock::now();
    next += kFrameInterval;
    if (next < now) next = now + kFrameInterval;

    if (source.display) {
      if (!reader.root(root, source.rect, std::ref(own), picture)) continue;
      reader.draw_pointer(root, source.rect, picture);
    } else {
      const auto placed = kimur::x11::place(display, source.window, root);
      if (!placed.exists) {
        log_line("демонстрация остановлена: окно закрыто");
        return true;
      }
      if (!placed.shown) {
        hidden = true;  // hidden for now: no frame
        continue;
      }
      if (std::exchange(hidden, false)) redrawn = now + kimur::x11::kRedrawTime;
      if (now < redrawn || !reader.window(source.window, picture)) continue;
      reader.draw_pointer(root, Rect{placed.rect.x, placed.rect.y, picture.width, picture.height}, picture);
    }
    kimur::x11::to_nv12(picture, width, height, nv12, scratch);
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

// Why the source cannot be captured, or nothing when it can; a window is
// kept off the screen from here on.
std::optional<std::string> refusal(Display* display, Reader& reader, const Source& source) {
  if (source.display) {
    if (kimur::x11::bounded(source.rect.width, source.rect.height)) return std::nullopt;
    return "экран слишком велик";
  }
  if (!kimur::x11::place(display, source.window, RootWindow(display, source.screen)).exists) return "окно закрыто";
  if (!reader.redirect(source.window)) return "окно не удаётся прочитать";
  return std::nullopt;
}

// Runs one capture on its own connection. `announced` is set once on_started
// has been told that it runs; answers whether it ended by itself.
bool run_share(const std::shared_ptr<Share>& share, const Source& source, uint64_t generation,
               kimur_started_callback on_started, bool& announced) {
  const Connection display = open_connection();
  if (!display) {
    log_line("демонстрация не началась: нет связи с X-сервером");
    return false;
  }
  Reader reader(display.get());
  const auto refused = refusal(display.get(), reader, source);
  const auto [width, height] = kimur::x11::scaled(source.width, source.height, kCaptureSide);
  start_gate().pass();
  if (refused) {
    log_line("демонстрация не началась: " + *refused);
    return false;
  }
  {
    std::lock_guard lock(state().mutex);
    // A stop or a newer start came first: this capture never runs.
    if (state().generation != generation) return false;
    state().share = share;
  }
  announced = true;
  if (on_started) on_started(1, width, height);
  return capture_frames(display.get(), reader, source, *share, std::max(width, 2), std::max(height, 2));
}

void run_capture(std::shared_ptr<Share> share, Source source, uint64_t generation,
                 kimur_started_callback on_started) {
  bool announced = false;
  bool ended = false;
  try {
    ended = run_share(share, source, generation, on_started, announced);
  } catch (const std::exception& e) {
    log_line(std::string("демонстрация прервана: ") + e.what());
    ended = true;
  } catch (...) {
    log_line("демонстрация прервана");
    ended = true;
  }
  share->finish();
  if (!announced) {
    if (on_started) on_started(0, 0, 0);
    return;
  }
  if (!ended) return;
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
  try {
    std::thread([on_sources] {
      const std::string text = listing();
      on_sources(text.c_str());
    }).detach();
  } catch (const std::exception&) {
    on_sources(error_form(kNoAccess).c_str());  // no thread to list on
  }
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
  try {
    auto share = std::make_shared<Share>();
    share->on_frame = on_frame;
    std::lock_guard lock(share->mutex);  // the thread's id is known before it can be stopped
    std::thread worker([share, source = *source, generation, on_started] {
      run_capture(share, source, generation, on_started);
    });
    share->thread = worker.get_id();
    worker.detach();
  } catch (const std::exception& e) {
    log_line(std::string("демонстрация не началась: ") + e.what());
    if (on_started) on_started(0, 0, 0);
  }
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
