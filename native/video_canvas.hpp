// The stage's picture kept between paints of the window. Tiles are composed
// into it, in the process, only where something of theirs changed; every
// paint of the window copies from it what the window asks for. On X11 it
// lies in memory shared with the display server, so a copy is a plain
// transfer of pixels, with no compositing left to the server.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "video_geometry.hpp"

namespace kimur::video {

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // That part of the stage has to be composed again before it is copied.
  void invalidate(const PixelRect& rect);
  void invalidate_all();

  // Paints the part of the widget that the context's clip asks for. What
  // of it is out of date is composed first by `compose`, which gets a
  // context on the canvas clipped to that part and the part itself, in
  // widget coordinates.
  using Compose = std::function<void(cairo_t* canvas, const cairo_region_t* part)>;
  void paint(GtkWidget* widget, cairo_t* cr, const Compose& compose);

 private:
  cairo_surface_t* m_surface = nullptr;
  cairo_region_t* m_stale;
  int m_width = 0, m_height = 0, m_scale = 0;
};

// A rectangle with corners rounded by the radius (kept within half the
// shorter side) as the current path.
void rounded_rect(cairo_t* cr, double w, double h, double radius);

}  // namespace kimur::video
