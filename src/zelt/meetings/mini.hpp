// Mini mode of the call window: a small borderless window that floats above
// all others on every workspace, in the lower right corner of its monitor,
// and back to the normal window at its old place and size.
#pragma once

#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace zelt::meetings {

// Enters (true) or leaves (false) mini mode. Nothing without a call window.
// Never on the main thread: it waits for the event loop's answers.
void set_mini(shell::App& app, bool on);

// Runs a mini-mode operation (set_mini, resize_mini, or what leads to one)
// off the main thread, after those asked for before it have ended. Each one
// waits for the event loop's answers, and one running in the middle of
// another would undo it: the page's resize of the mini window, reading the
// frame while the window leaves mini mode, would shrink the restored window.
void run_mini(std::function<void()> operation);

// Resizes the mini window as the page asks (logical pixels), keeping its
// lower right corner inside the monitor; nothing outside mini mode. Never on
// the main thread.
void resize_mini(shell::App& app, double w, double h);

// The native visibility watch of the call window: 0 covered, 1 visible,
// 2 minimised, 3 application hidden. Main thread; never touches the window.
void on_call_window_visibility(int32_t state);

// Whether the call window is in mini mode (its normal frame is kept).
bool in_mini();
// Forgets the kept frame (the call window is gone).
void forget_mini_frame();

// Whether hiding the live call window switches it to mini mode.
bool auto_mini();
void set_auto_mini(bool on);

// The geometry of mini mode, in physical pixels.
namespace mini_geometry {

inline constexpr int kWidth = 380, kHeight = 260;  // logical, on entry
inline constexpr int kMinWidth = 200, kMinHeight = 180;
inline constexpr int kNormalMinWidth = 520, kNormalMinHeight = 400;
inline constexpr int kMargin = 16;

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Where the mini window goes on entry: the monitor's lower right corner, a
// margin away from its edges.
Point corner(const Rect& monitor, double scale);

// The frame after a resize to (w, h) logical pixels, or nothing when the size
// stays as it is. A size that is not a finite number counts as the minimum.
std::optional<Rect> resized(const Rect& window, const Rect& monitor, double scale, double w, double h);

}  // namespace mini_geometry

}  // namespace zelt::meetings
