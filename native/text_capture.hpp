// The capture of a text for a note: the text given, or else the text
// selected in the application the user works in. On X11 the front
// application is the active window's (its process and class); its selection
// is the PRIMARY selection, and when that holds nothing the selection is
// copied with Ctrl+C and the clipboard's text given back afterwards.
#pragma once

#include "x11_selection.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kimur::panels {

// The source application of a captured text: its name and identifier
// (the class and the instance of its window's WM_CLASS).
struct Source {
  std::string name;
  std::string id;
  bool operator==(const Source&) const = default;
};

// The message of a captured text (JSON, members in byte order): when the
// capture began (milliseconds since the Unix epoch), its source application,
// whether reading it needs an access right the program lacks, and the text
// when it holds more than Unicode white space.
std::string capture_message(std::int64_t at_ms, const std::optional<Source>& source, bool needs_accessibility,
                            const std::optional<std::string>& text);

// The application of the active window, unless there is none or it is this
// process. Main thread.
std::optional<Source> front_application();

// Captures texts and sends each capture's message to the callback, on the
// main thread. Main thread only.
//
// Every selection is read as text only, within `limits`. A copy keeps the
// clipboard's text: read before Ctrl+C, given back afterwards, and handed
// to the desktop's clipboard manager when the program ends. When that text
// cannot be read within the limits, or the captured window no longer has
// the keyboard when the keys would be pressed, nothing is copied and the
// capture is empty.
class TextCapture {
 public:
  using Callback = void (*)(const char* json);
  explicit TextCapture(Callback callback, x11::TextLimits limits = {});
  // A capture still under way ends with its object and sends nothing.
  ~TextCapture();
  TextCapture(const TextCapture&) = delete;
  TextCapture& operator=(const TextCapture&) = delete;

  // Captures the text, or without one the front application's selection.
  void capture(std::optional<std::string> text);

  // The source of the latest capture.
  const std::optional<Source>& previous_app() const { return m_previous_app; }

  // How long the copy waits for the front application to fill the clipboard.
  static constexpr guint kCopyWaitMs = 200;

 private:
  struct Run;
  void forget(Run* run);

  Callback m_callback;
  x11::TextLimits m_limits;
  unsigned m_changes = 0;  // new owners of the clipboard seen so far
  gulong m_handler = 0;
  std::optional<Source> m_previous_app;
  std::vector<std::unique_ptr<Run>> m_runs;
};

}  // namespace kimur::panels
