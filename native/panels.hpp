// Small native panels that no part of the application opens yet: a meeting
// reminder panel that never takes the focus, the actions of a recording
// menu, the region selection for screenshot notes and the message of a
// captured text. They reach the rest of the program only through the plain
// C callbacks they are given.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>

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

// The actions of a recording menu, each passed on with its code.
class RecordingMenu {
 public:
  using Action = void (*)(std::int32_t code);
  explicit RecordingMenu(Action action) : m_action(action) {}

  void start_recording() const { m_action(1); }
  void pause_recording() const { m_action(2); }
  void stop_recording() const { m_action(3); }
  void open_kimur() const { m_action(4); }
  void new_note() const { m_action(5); }
  void new_screenshot_note() const { m_action(6); }

 private:
  Action m_action;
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

// The region selection as a widget: it dims what lies under it, leaves the
// selection clear and outlines it; done gets the region, or nothing for
// the Escape key.
using SelectionDone = void (*)(const Region* region, void* data);
GtkWidget* selection_view(SelectionDone done, void* data);

// The source application of a captured text.
struct Source {
  std::string name;
  std::string id;
};

// The message of a captured text (JSON, members in byte order): when the
// capture began (milliseconds since the Unix epoch), its source application,
// whether reading it needs an access right the program lacks, and the text
// when it holds more than white space.
std::string capture_message(std::int64_t at_ms, const std::optional<Source>& source, bool needs_accessibility,
                            const std::optional<std::string>& text);

}  // namespace kimur::panels
