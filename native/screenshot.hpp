// The screenshot of a screen region for a note: a window over the whole
// screen in which the user drags out the region. Without a compositing
// manager the window shows a picture of the screen taken when it opened;
// with one it is transparent over the live screen. Main thread only.
#pragma once

#include "base/result.hpp"
#include "panels.hpp"
#include "x11_pictures.hpp"

#include <gtk/gtk.h>

#include <optional>

namespace kimur::panels {

class Screenshot {
 public:
  // Gets one message a selection: {"height", "image" (a JPEG data URL of the
  // region), "width", "x", "y"} in screen pixels, or {"cancelled": true}
  // for the Escape key.
  using Callback = void (*)(const char* json);
  explicit Screenshot(Callback callback);
  ~Screenshot();
  Screenshot(const Screenshot&) = delete;
  Screenshot& operator=(const Screenshot&) = delete;

  // Opens the selection window, or raises the open one. It refuses to open,
  // and says why, when the screen cannot be read, or when the keyboard and
  // the pointer cannot be taken for it (another program holds them): Escape
  // must always be able to end it.
  zelt::result<void> begin();
  // The selection window while it is open.
  GtkWindow* window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }

 private:
  static void on_done(const Region* region, void* self);
  void close();

  Callback m_callback;
  GtkWidget* m_window = nullptr;
  std::optional<x11::Picture> m_screen;  // the screen when the window opened
  int m_scale = 1;
};

}  // namespace kimur::panels
