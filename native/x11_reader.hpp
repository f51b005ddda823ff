// Reads the pictures of a screen share on one X connection: a window's own
// contents, kept off the screen by the Composite extension so that whatever
// covers it stays out and its parts beyond the screen stay in; a part of a
// screen without chosen top-level windows, with what lies beneath them in
// their place; and the pointer, from the XFixes extension. Images pass
// through a shared-memory segment when the server is on this machine.
#pragma once

#include "x11_pictures.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace kimur::x11 {

// How long a window just kept off the screen is given to redraw what was
// covered until then: its off-screen contents start as a copy of the screen,
// whatever lay over it included.
constexpr auto kRedrawTime = std::chrono::milliseconds(100);

class Reader {
 public:
  // Whether a top-level window (a child of a root) is left out of a picture.
  using LeaveOut = std::function<bool(Window)>;

  // The display outlives the reader. Without `use_shared_memory` every image
  // comes in the connection's replies, as it does from a remote server.
  explicit Reader(Display* display, bool use_shared_memory = true);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Keeps the window's contents off the screen for as long as the connection
  // lasts. False when the server cannot, or the window is past the bounds.
  bool redirect(Window window);

  // The window's own contents as they are now, whole. False while it is not
  // shown, when it is past the bounds or gone, or before `redirect`.
  bool window(Window window, Picture& out);

  // The rectangle of a root window as shown, parts beyond the screen black,
  // with each top-level window that `leave_out` picks replaced by what lies
  // beneath it (black where nothing does, and for a moment while a window
  // beneath is first kept off the screen and redraws itself).
  bool root(Window root, const Rect& rect, const LeaveOut& leave_out, Picture& out);

  // Draws the pointer into a picture of the part `shown` of the root.
  void draw_pointer(Window root, const Rect& shown, Picture& picture);

 private:
  bool read(uint32_t drawable, const Rect& part, Picture& out, int x, int y, bool over);
  bool shared_memory(size_t bytes);
  void release_shared_memory();
  // The part of a top-level window's contents (border included) under `part`.
  void paste_window(Window window, const Rect& outer, const Rect& part, const Rect& rect, Picture& out);

  Display* m_display;
  bool m_composite = false;
  bool m_fixes = false;
  bool m_shm_possible = false;
  bool m_lsb = false;  // the server lays 32-bit pixels out blue first
  uint32_t m_pixmap = 0;  // the id each named window pixmap takes in turn
  struct Segment {
    uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t id = 0;
  } m_shm;
  // Top-level windows kept off the screen by `root`, and when each is first
  // worth reading.
  std::map<Window, std::chrono::steady_clock::time_point> m_kept;
  std::vector<uint8_t> m_cursor;
};

}  // namespace kimur::x11
