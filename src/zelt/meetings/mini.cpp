#include "zelt/meetings/mini.hpp"

#include "kimur_window.h"
#include "zelt/call/call.hpp"
#include "zelt/meetings/join.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace zelt::meetings {
namespace {

using mini_geometry::Rect;

// The normal window as it was before mini mode: its outer frame, and the
// inner size inside that frame when it could be read. A size request sets
// the inner size, and the window manager's frame comes back around it, so
// the inner size is what gives the old outer frame back.
struct NormalFrame {
  shell::Frame outer;
  std::optional<shell::Size> inner;
};

// The mini-mode operations asked for and not yet run, and whether a thread
// is running them.
struct MiniQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;  // guarded by mutex
  bool running = false;                        // guarded by mutex
};
MiniQueue& mini_queue() {
  static auto* queue = new MiniQueue();  // lives as long as the process: its thread may outlive main
  return *queue;
}

// Whether a mini-mode operation runs or waits to run.
bool mini_changing() {
  auto& queue = mini_queue();
  std::lock_guard lock(queue.mutex);
  return queue.running || !queue.waiting.empty();
}

// Kept exactly while in mini mode.
std::mutex g_frame_mutex;
std::optional<NormalFrame> g_before_mini;  // guarded by g_frame_mutex
std::atomic<bool> g_auto_mini{true};

// Cuts the fraction towards zero; the sizes here are far inside 32 bits.
int32_t trunc_px(double value) { return static_cast<int32_t>(std::trunc(value)); }

Rect rect_of(const shell::Frame& frame) { return Rect{frame.x, frame.y, frame.width, frame.height}; }

void tell_page(shell::App& app, bool on) {
  app.eval(kCallLabel, std::string("window.kimurZeltMini && window.kimurZeltMini(") + (on ? "true" : "false") + ")");
}

void chromeless(shell::App& app, bool on) {
  app.with_native_view(kCallLabel, [on](void* view) {
    if (view) kimur_window_chromeless(view, on);
  });
}

// Waits a little for the window to take the size it was given (physical
// pixels); a size the window manager does not grant is waited for no longer.
void wait_for_size(shell::App& app, shell::Size size) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  constexpr int kSteps = 50;
  for (int step = 0; step < kSteps; ++step) {
    const auto now = app.window_inner_size(kCallLabel);
    if (!now || (now->width == size.width && now->height == size.height)) return;
    std::this_thread::sleep_for(kStep);
  }
}

// Where the window is to stand: its outer frame's top left corner, with the
// window manager's frame back around it (`framed`), or at the size it was
// given (`size`, physical pixels, as set_size sets it).
struct Place {
  int x = 0;
  int y = 0;
  bool framed = false;
  std::optional<shell::Size> size;
};

// Whether the window comes to stand at its place within a little while.
bool wait_for_place(shell::App& app, const Place& place) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  constexpr int kSteps = 50;
  for (int step = 0; step < kSteps; ++step) {
    const auto now = app.window_frame(kCallLabel);
    if (!now) return true;
    const auto inner = place.framed || place.size ? app.window_inner_size(kCallLabel) : std::nullopt;
    const bool frame_back = !place.framed || !inner || now->height > inner->height;
    const shell::Size now_size = inner.value_or(shell::Size{-1, -1});
    const bool sized = !place.size || (now_size.width == place.size->width && now_size.height == place.size->height);
    if (frame_back && sized && now->x == place.x && now->y == place.y) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

// Moves the window's outer frame to its place. A window manager that was
// busy with the window (it was minimised and shown again a moment ago) can
// place it elsewhere than asked; it is asked again, a few times at most.
void place_window(shell::App& app, const Place& place) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    app.move_window(kCallLabel, place.x, place.y);
    if (wait_for_place(app, place)) return;
  }
}

// The window's frame as it stands now, or nothing when it cannot be read.
std::optional<NormalFrame> normal_frame(shell::App& app) {
  const auto frame = app.window_frame(kCallLabel);
  if (!frame) return std::nullopt;
  return NormalFrame{*frame, app.window_inner_size(kCallLabel)};
}

// Enters mini mode; `normal` is the normal window's frame when it was read
// before (else it is read now).
void enter(shell::App& app, std::optional<NormalFrame> normal = std::nullopt) {
  if (!normal) normal = normal_frame(app);
  if (normal) {
    std::lock_guard lock(g_frame_mutex);
    // Entering twice keeps the first frame: it is the normal window's.
    if (!g_before_mini) g_before_mini = normal;
  }
  app.set_min_size(kCallLabel, {mini_geometry::kMinWidth, mini_geometry::kMinHeight});
  app.set_size(kCallLabel, {mini_geometry::kWidth, mini_geometry::kHeight}, /*physical=*/false);
  std::optional<Place> corner;
  if (const auto monitor = app.window_monitor(kCallLabel)) {
    const auto at = mini_geometry::corner(rect_of(monitor->area), monitor->scale);
    corner = Place{at.x, at.y, false,
                   shell::Size{trunc_px(mini_geometry::kWidth * monitor->scale),
                               trunc_px(mini_geometry::kHeight * monitor->scale)}};
    app.move_window(kCallLabel, at.x, at.y);
  }
  app.set_keep_above(kCallLabel, true);
  app.set_all_workspaces(kCallLabel, true);
  chromeless(app, true);
  // The window manager takes the new size, the place and the loss of the
  // frame one after another, and in between the window can stand at its new
  // place with its old size. The page is told only once the window stands
  // in its corner at its size: it answers with the size it wants, and a
  // resize that read the in-between frame would keep that frame's lower
  // right corner, the monitor's own. A window put elsewhere goes back.
  if (corner && !wait_for_place(app, *corner)) place_window(app, *corner);
  tell_page(app, true);
}

void leave(shell::App& app) {
  app.set_keep_above(kCallLabel, false);
  app.set_all_workspaces(kCallLabel, false);
  std::optional<NormalFrame> frame;
  {
    std::lock_guard lock(g_frame_mutex);
    frame = std::exchange(g_before_mini, std::nullopt);
  }
  // The old size and place go back while the window is still borderless;
  // the frame then returns around the old inner size, at the old place.
  if (frame) {
    const shell::Size size = frame->inner.value_or(shell::Size{frame->outer.width, frame->outer.height});
    app.set_size(kCallLabel, size, /*physical=*/true);
    wait_for_size(app, size);
    place_window(app, Place{frame->outer.x, frame->outer.y});
  }
  // The normal minimum comes once the old size holds: raised while the
  // window is still small, it has the window grown to it, and that growth
  // can reach the window after the old size and undo it.
  app.set_min_size(kCallLabel, {mini_geometry::kNormalMinWidth, mini_geometry::kNormalMinHeight});
  bring_to_front(app, kCallLabel);
  chromeless(app, false);
  // The frame comes back around the window at its old place; where the
  // window manager put the framed window elsewhere, it goes back there.
  if (frame) {
    const Place old{frame->outer.x, frame->outer.y, frame->inner && frame->outer.height > frame->inner->height};
    if (!wait_for_place(app, old)) place_window(app, old);
  }
  tell_page(app, false);
}

}  // namespace

namespace mini_geometry {

Point corner(const Rect& monitor, double scale) {
  const int32_t w = trunc_px(kWidth * scale) + trunc_px(kMargin * scale);
  const int32_t h = trunc_px(kHeight * scale) + trunc_px(kMargin * scale);
  return Point{monitor.x + monitor.width - w, monitor.y + monitor.height - h};
}

std::optional<Rect> resized(const Rect& window, const Rect& monitor, double scale, double w, double h) {
  // Clamp first, convert afterwards: a huge or missing number never reaches
  // the integer conversion.
  const double lw = std::isfinite(w) ? std::max(w, double(kMinWidth)) : double(kMinWidth);
  const double lh = std::isfinite(h) ? std::max(h, double(kMinHeight)) : double(kMinHeight);
  const double pw = std::min(lw * scale, double(monitor.width));
  const double ph = std::min(lh * scale, double(monitor.height));
  const int32_t nw = trunc_px(pw);
  const int32_t nh = trunc_px(ph);
  if (nw == window.width && nh == window.height) return std::nullopt;
  // The lower right corner stays where it was, inside the monitor.
  const int64_t x = std::clamp<int64_t>(int64_t(window.x) + window.width - nw, monitor.x,
                                        std::max<int64_t>(monitor.x, int64_t(monitor.x) + monitor.width - nw));
  const int64_t y = std::clamp<int64_t>(int64_t(window.y) + window.height - nh, monitor.y,
                                        std::max<int64_t>(monitor.y, int64_t(monitor.y) + monitor.height - nh));
  return Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), nw, nh};
}

}  // namespace mini_geometry

void run_mini(std::function<void()> operation) {
  auto& queue = mini_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.waiting.push_back(std::move(operation));
    if (queue.running) return;
    queue.running = true;
  }
  // One short-lived thread runs what is waiting, in order, and ends when
  // nothing is left; the lock is never held while an operation runs.
  std::thread([&queue] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(queue.mutex);
        if (queue.waiting.empty()) {
          queue.running = false;
          return;
        }
        next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
      }
      next();
    }
  }).detach();
}

void set_mini(shell::App& app, bool on) {
  if (!app.has_window(kCallLabel)) return;
  if (on) {
    enter(app);
  } else {
    leave(app);
  }
}

void resize_mini(shell::App& app, double w, double h) {
  if (!app.has_window(kCallLabel) || !in_mini()) return;
  const auto frame = app.window_frame(kCallLabel);
  const auto monitor = app.window_monitor(kCallLabel);
  if (!frame || !monitor) return;
  // The window's size as set_size sets it: the mini window has no frame of
  // the window manager's, and one that is still losing it keeps its corner.
  auto window = rect_of(*frame);
  if (const auto inner = app.window_inner_size(kCallLabel)) {
    window.width = inner->width;
    window.height = inner->height;
  }
  const auto next = mini_geometry::resized(window, rect_of(monitor->area), monitor->scale, w, h);
  if (!next) return;
  app.set_size(kCallLabel, {next->width, next->height}, /*physical=*/true);
  app.move_window(kCallLabel, next->x, next->y);
}

void on_call_window_visibility(int32_t state) {
  if ((state != 0 && state != 2) || !auto_mini()) return;
  // A window leaving mini mode is no longer kept above the others, and lies
  // under them until it is brought to the front at its old place; what the
  // watch reports while mini mode changes is that change's doing.
  if (in_mini() || mini_changing()) return;
  const auto state_now = last_state();
  const bool live = state_now && state_now->is_object() && state_now->contains("status") &&
                    (*state_now)["status"].is_string() && (*state_now)["status"] == "В встрече";
  shell::App* app = call_app();
  if (!app) return;
  if (!live || !current_call()) return;
  const bool minimised = state == 2;
  std::fprintf(stderr, "[zelt] окно встречи скрыто (%s) — мини-окно\n",
               minimised ? "свёрнуто" : "закрыто другими окнами");
  run_mini([app, minimised] {
    if (!app->has_window(kCallLabel)) return;
    // A minimised window's frame is read before it is shown again: while
    // the window manager animates it back, the frame passes through places
    // that are not the window's, and the one read then would be where
    // leaving mini mode puts the window back. Minimised, the window's last
    // placement stands for it.
    std::optional<NormalFrame> normal;
    if (minimised) {
      normal = normal_frame(*app);
      app->unminimize(kCallLabel);
    }
    enter(*app, normal);
  });
}

bool in_mini() {
  std::lock_guard lock(g_frame_mutex);
  return g_before_mini.has_value();
}

void forget_mini_frame() {
  std::lock_guard lock(g_frame_mutex);
  g_before_mini.reset();
}

bool auto_mini() { return g_auto_mini.load(); }
void set_auto_mini(bool on) { g_auto_mini.store(on); }

}  // namespace zelt::meetings
