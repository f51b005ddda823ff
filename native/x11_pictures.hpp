// Pictures of the X11 screen for the screen capture: grabbing a part of a
// screen, scaling, NV12 for the call's video source and JPEG data URLs for
// previews. Requests go through XCB, whose errors come back as values: no
// process-wide Xlib error handler is involved, since a window can vanish
// between any two requests.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kimur::x11 {

// A rectangle in root-window pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Four bytes a pixel, blue green red and one unused byte, as X11 lays out
// 24- and 32-bit TrueColor images on this platform.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgrx;
  int stride() const { return width * 4; }
};

// The size reduction used for previews and captures: the longer side at most
// `max`, both sides truncated and rounded down to an even number.
std::pair<int, int> scaled(double width, double height, double max);

// The rectangle of the root window, with the parts outside the screen black.
// Nothing when the server refuses the image or its pixels are not 32 bits.
std::optional<Picture> grab(Display* display, Window root, const Rect& rect);

// Where a window is on its root, as far as the server knows.
struct Placement {
  bool exists = false;  // false once the window is destroyed
  bool shown = false;   // mapped and viewable
  Rect rect;
};
Placement place(Display* display, Window window, Window root);

// The items of a property of 32-bit items (windows, atoms, cardinals), and
// the bytes of an 8-bit one; empty when absent or the window is gone.
std::vector<uint32_t> long_property(Display* display, Window window, Atom property, Atom type);
std::string text_property(Display* display, Window window, Atom property, Atom type);

// The picture scaled to the size and converted: luma plane (stride width),
// then interleaved chroma (stride width, height / 2 rows). Width and height even.
void to_nv12(const Picture& picture, int width, int height, std::vector<uint8_t>& out);

// "data:image/jpeg;base64,…" of the picture scaled to the size, at quality 70.
std::optional<std::string> jpeg_data_url(const Picture& picture, int width, int height);

}  // namespace kimur::x11
