#include "zelt/meetings/mini.hpp"

#include "kimur_window.h"
#include "zelt/call/call.hpp"
#include "zelt/meetings/join.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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

// Whether the window's outer frame comes to stand at (x, y) within a little
// while; `framed` waits besides for the window manager's frame to be back.
bool wait_for_place(shell::App& app, int x, int y, bool framed) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  constexpr int kSteps = 50;
  for (int step = 0; step < kSteps; ++step) {
    const auto now = app.window_frame(kCallLabel);
    if (!now) return true;
    const auto inner = framed ? app.window_inner_size(kCallLabel) : std::nullopt;
    const bool frame_back = !framed || !inner || now->height > inner->height;
    if (frame_back && now->x == x && now->y == y) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

// Moves the window's outer frame to (x, y). A window manager that was busy
// with the window (it was minimised and shown again a moment ago) can place
// it elsewhere than asked; it is asked again, a few times at most.
void place_window(shell::App& app, int x, int y, bool framed) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    app.move_window(kCallLabel, x, y);
    if (wait_for_place(app, x, y, framed)) return;
  }
}

void enter(shell::App& app) {
  const auto frame = app.window_frame(kCallLabel);
  const auto inner = frame ? app.window_inner_size(kCallLabel) : std::nullopt;
  if (frame) {
    std::lock_guard lock(g_frame_mutex);
    // Entering twice keeps the first frame: it is the normal window's.
    if (!g_before_mini) g_before_mini = NormalFrame{*frame, inner};
  }
  app.set_min_size(kCallLabel, {mini_geometry::kMinWidth, mini_geometry::kMinHeight});
  app.set_size(kCallLabel, {mini_geometry::kWidth, mini_geometry::kHeight}, /*physical=*/false);
  if (const auto monitor = app.window_monitor(kCallLabel)) {
    const auto at = mini_geometry::corner(rect_of(monitor->area), monitor->scale);
    app.move_window(kCallLabel, at.x, at.y);
  }
  app.set_keep_above(kCallLabel, true);
  app.set_all_workspaces(kCallLabel, true);
  chromeless(app, true);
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
    place_window(app, frame->outer.x, frame->outer.y, /*framed=*/false);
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
    const bool framed = frame->inner && frame->outer.height > frame->inner->height;
    if (!wait_for_place(app, frame->outer.x, frame->outer.y, framed)) {
      place_window(app, frame->outer.x, frame->outer.y, framed);
    }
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
  const auto next = mini_geometry::resized(rect_of(*frame), rect_of(monitor->area), monitor->scale, w, h);
  if (!next) return;
  app.set_size(kCallLabel, {next->width, next->height}, /*physical=*/true);
  app.move_window(kCallLabel, next->x, next->y);
}

void on_call_window_visibility(int32_t state) {
  if ((state != 0 && state != 2) || !auto_mini()) return;
  if (in_mini()) return;
  const auto state_now = last_state();
  const bool live = state_now && state_now->is_object() && state_now->contains("status") &&
                    (*state_now)["status"].is_string() && (*state_now)["status"] == "В встрече";
  shell::App* app = call_app();
  if (!app) return;
  if (!live || !current_call()) return;
  const bool minimised = state == 2;
  std::fprintf(stderr, "[zelt] окно встречи скрыто (%s) — мини-окно\n",
               minimised ? "свёрнуто" : "закрыто другими окнами");
  std::thread([app, minimised] {
    if (minimised && app->has_window(kCallLabel)) app->unminimize(kCallLabel);
    set_mini(*app, true);
  }).detach();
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
