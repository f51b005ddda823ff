// Small native panels that no part of the application opens yet: a meeting
// reminder panel that never takes the focus, a recording menu in the
// desktop's status area and the region selection for screenshot notes (the
// screenshot itself and the text capture have files of their own). They
// reach the rest of the program only through the plain C callbacks they are
// given.
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelt::shell {
class Trays;
}

namespace kimur::panels {

// A button that acts on the first click even in a window that is not active.
GtkWidget* nonactivating_button(const char* label);

// A reminder panel: a window that takes neither the focus nor the keyboard
// from the application the user is in. Its content is the caller's.
class ReminderPanel {
 public:
  using Action = void (*)(std::uint64_t reminder_id, std::int32_t code);
  ReminderPanel(std::uint64_t reminder_id, Action action);
  ~ReminderPanel();
  ReminderPanel(const ReminderPanel&) = delete;
  ReminderPanel& operator=(const ReminderPanel&) = delete;

  GtkWindow* window() const { return m_window; }
  void dismiss_reminder() const;  // (id, 0)
  void record_reminder() const;   // (id, 1)

 private:
  std::uint64_t m_reminder_id;
  Action m_action;
  GtkWindow* m_window;
};

// A recording menu: an item in the desktop's status area whose menu passes
// each choice on with its code. While recording, its icon blinks. Main
// thread only.
class RecordingMenu {
 public:
  using Action = void (*)(std::int32_t code);
  // The id of its status item.
  static constexpr const char* kItemId = "kimur-recording";

  // Puts the item in the status area; the error says why it could not be
  // made. Without a status-area host it is made and shows nothing.
  static zelt::result<std::unique_ptr<RecordingMenu>> create(Action action);
  // Stops the blinking and takes the item out of the status area.
  ~RecordingMenu();
  RecordingMenu(const RecordingMenu&) = delete;
  RecordingMenu& operator=(const RecordingMenu&) = delete;

  void start_recording() const { m_action(1); }
  void pause_recording() const { m_action(2); }
  void stop_recording() const { m_action(3); }
  void open_kimur() const { m_action(4); }
  void new_note() const { m_action(5); }
  void new_screenshot_note() const { m_action(6); }

  // Blinks the icon while on; the idle icon when off.
  void set_recording(bool on);
  bool recording() const { return m_timer != 0; }

  // What the item's menu shows, and a choice in it as a click makes it
  // (for diagnostics and tests).
  std::vector<zelt::shell::MenuItem> menu() const;
  bool choose(const std::string& item_id);

 private:
  RecordingMenu(Action action, std::unique_ptr<zelt::shell::Trays> item);
  void on_menu(const std::string& item_id) const;
  static gboolean blink(gpointer self);

  Action m_action;
  std::unique_ptr<zelt::shell::Trays> m_item;
  guint m_timer = 0;
  bool m_bright = false;
};

struct Point {
  double x = 0, y = 0;
};
struct Region {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Region&) const = default;
};

// One drag of the region selection. A finished selection is the rectangle
// spanned by the press and the release, when it is at least 8 × 8 points.
class SelectionDrag {
 public:
  void press(Point p);
  void drag(Point p);
  // The selection when it is big enough; otherwise the drag is forgotten
  // and nothing is answered.
  std::optional<Region> release(Point p);
  // The rectangle to draw while dragging.
  std::optional<Region> current() const;

 private:
  std::optional<Point> m_start;
  std::optional<Point> m_current;
};

// The region selection as a widget: it dims the screen at 28 %, leaves the
// selection undimmed and outlines it in white; done gets the region, or
// nothing for the Escape key. With a picture of the screen it paints the
// picture itself (an opaque window over a screen without a compositing
// manager); without one it paints only the dimming, to be shown in a
// transparent window. The widget holds a reference to the picture.
using SelectionDone = void (*)(const Region* region, void* data);
GtkWidget* selection_view(SelectionDone done, void* data, cairo_surface_t* screen = nullptr);

}  // namespace kimur::panels
