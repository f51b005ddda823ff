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
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

// The part two rectangles share; empty when none.
Rect intersect(const Rect& a, const Rect& b);

// No picture is read past these, whatever size a window or a display claims:
// the longest side a request can address and the pixels of an 8K display.
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxPixels = int64_t(7680) * 4320;
bool bounded(int width, int height);

// Four bytes a pixel, blue green red and one unused byte, as X11 lays out
// 24- and 32-bit TrueColor images on this platform.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgrx;
  int stride() const { return width * 4; }
  // Gives the picture a size (keeping its storage); the pixels are left as they are.
  void resize(int w, int h);
};

// The size reduction used for previews and captures: the longer side at most
// `max`, both sides truncated and rounded down to an even number.
std::pair<int, int> scaled(double width, double height, double max);

// Puts rows of pixels (stride width × 4) into the picture at (x, y), clipped
// to it: copied as they are, or, with `over`, laid over the picture as
// premultiplied blue green red alpha.
void paste(Picture& picture, int x, int y, const uint8_t* pixels, int width, int height, bool over);

// The rectangle of the root window as shown on the screen, with the parts
// outside the screen black. Nothing when the rectangle is past the bounds,
// the server refuses the image or its pixels are not 32 bits.
std::optional<Picture> grab(Display* display, Window root, const Rect& rect);

// Reads a part of a window or pixmap with a plain image request into the
// picture at (x, y), as `paste` puts it; false when the server refuses it.
bool read_image(Display* display, unsigned long drawable, const Rect& part, Picture& picture, int x, int y, bool over);

// Where a window is on its root, as far as the server knows.
struct Placement {
  bool exists = false;  // false once the window is destroyed
  bool shown = false;   // mapped and viewable
  Rect rect;
};
Placement place(Display* display, Window window, Window root);

// The children of a window, bottom to top; empty when it is gone.
std::vector<Window> children(Display* display, Window window);

// The items of a property of 32-bit items (windows, atoms, cardinals), and
// the bytes of an 8-bit one; empty when absent or the window is gone.
std::vector<uint32_t> long_property(Display* display, Window window, Atom property, Atom type);
std::string text_property(Display* display, Window window, Atom property, Atom type);

// The picture converted into a width × height NV12 frame (width and height
// even): luma plane (stride width), then interleaved chroma (stride width,
// height / 2 rows). A picture of another shape keeps its proportions, with
// black bars beside it. `scratch` keeps the scaled picture's storage from one
// frame to the next.
void to_nv12(const Picture& picture, int width, int height, std::vector<uint8_t>& out, Picture& scratch);

// "data:image/jpeg;base64,…" of the picture scaled to the size, at quality 70.
std::optional<std::string> jpeg_data_url(const Picture& picture, int width, int height);

}  // namespace kimur::x11
