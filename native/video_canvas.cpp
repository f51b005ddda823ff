/*
 * Composes only the stale parts of a widget-sized surface, then copies that surface to the window.
 * The invalidate calls merely record what changed; paint intersects those marks with the clip, has
 * that part composed and unmarks it. Marks outside the clip stay for a later paint. Coordinates
 * are widget units throughout, and the surface itself carries the scale factor.
 */
#include "video_canvas.hpp"

#include <algorithm>

namespace kimur::video {

Canvas::Canvas() : m_stale(cairo_region_create()) {}

Canvas::~Canvas() {
  if (m_surface) cairo_surface_destroy(m_surface);
  cairo_region_destroy(m_stale);
}

void Canvas::invalidate(const PixelRect& rect) {
  if (rect.empty()) return;
  const cairo_rectangle_int_t r{rect.x, rect.y, rect.w, rect.h};
  cairo_region_union_rectangle(m_stale, &r);
}

void Canvas::invalidate_all() {
  const cairo_rectangle_int_t all{0, 0, m_width, m_height};
  cairo_region_union_rectangle(m_stale, &all);
}

void Canvas::paint(GtkWidget* widget, cairo_t* cr, const Compose& compose) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (width < 1 || height < 1) return;
  if (!m_surface || width != m_width || height != m_height || scale != m_scale) {
    if (m_surface) cairo_surface_destroy(m_surface);
    // The display's own kind of image: on X11 one in shared memory.
    m_surface = gdk_window_create_similar_image_surface(gtk_widget_get_window(widget), CAIRO_FORMAT_RGB24, width,
                                                        height, scale);
    m_width = width;
    m_height = height;
    m_scale = scale;
    // Old marks may reach past a shrunken surface, so they are dropped and the whole new one is
    // marked. The sizes must be stored first, because invalidate_all reads them.
    cairo_region_destroy(m_stale);
    m_stale = cairo_region_create();
    invalidate_all();
  }

  // What the window asks for and is out of date in the canvas.
  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  cairo_region_t* asked = cairo_region_create();
  if (clips->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < clips->num_rectangles; ++i) {
      const cairo_rectangle_t& c = clips->rectangles[i];
      const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
      // Rounds outward so that partly covered pixels count: x 10.4 with width 5.2 gives 10 and an
      // end of int(16.599) = 16, so a width of 6.
      const cairo_rectangle_int_t r{x, y, static_cast<int>(c.x + c.width + 0.999) - x,
                                    static_cast<int>(c.y + c.height + 0.999) - y};
      cairo_region_union_rectangle(asked, &r);
    }
  } else {
    // The clip cannot be listed as rectangles, so the whole widget counts as asked for.
    const cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_union_rectangle(asked, &all);
  }
  cairo_rectangle_list_destroy(clips);
  cairo_region_intersect(asked, m_stale);
  if (!cairo_region_is_empty(asked)) {
    cairo_t* canvas = cairo_create(m_surface);
    for (int i = 0, n = cairo_region_num_rectangles(asked); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(asked, i, &r);
      cairo_rectangle(canvas, r.x, r.y, r.width, r.height);
    }
    // Keeps compose from touching pixels that are still up to date.
    cairo_clip(canvas);
    compose(canvas, asked);
    cairo_destroy(canvas);
    cairo_surface_flush(m_surface);
    cairo_region_subtract(m_stale, asked);
  }
  cairo_region_destroy(asked);

  cairo_save(cr);
  // Replaces the window's pixels instead of blending with them; the clip of `cr` still bounds the
  // copy.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, m_surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void rounded_rect(cairo_t* cr, double w, double h, double radius) {
  const double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, 0, 0, w, h);
    return;
  }
  // Without a new sub-path, cairo would draw a line from any current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

}  // namespace kimur::video
