#include "screenshot.hpp"

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace kimur::panels {
namespace {

// A copy of the picture as a cairo image of its own, at the screen's scale.
cairo_surface_t* surface_of(const x11::Picture& picture, int scale) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
  cairo_surface_flush(surface);
  unsigned char* rows = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Both lay a pixel out as blue, green, red and an unused byte.
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(rows + std::size_t(y) * stride, picture.bgrx.data() + std::size_t(y) * picture.stride(),
                std::size_t(picture.width) * 4);
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, scale, scale);
  return surface;
}

x11::Picture crop(const x11::Picture& picture, const x11::Rect& r) {
  x11::Picture out;
  out.width = r.width;
  out.height = r.height;
  out.bgrx.resize(std::size_t(r.width) * r.height * 4);
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(out.bgrx.data() + std::size_t(y) * out.stride(),
                picture.bgrx.data() + std::size_t(r.y + y) * picture.stride() + std::size_t(r.x) * 4,
                std::size_t(r.width) * 4);
  }
  return out;
}

}  // namespace

Screenshot::Screenshot(Callback callback) : m_callback(callback) {}

Screenshot::~Screenshot() { close(); }

zelt::result<void> Screenshot::begin() {
  if (m_window) {
    gtk_window_present(window());
    return zelt::ok();
  }
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return zelt::fail("снимок экрана: нет экрана X11");
  GdkScreen* screen = gdk_display_get_default_screen(gdk);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  m_scale = std::max(1, gdk_window_get_scale_factor(root));
  const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  m_screen = x11::grab(GDK_DISPLAY_XDISPLAY(gdk), GDK_WINDOW_XID(root), {0, 0, width * m_scale, height * m_scale});
  if (!m_screen) return zelt::fail("снимок экрана: экран не читается");

  // A window the window manager leaves alone, over everything on the screen.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_resize(GTK_WINDOW(window), width, height);
  cairo_surface_t* picture = nullptr;
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (gdk_screen_is_composited(screen) && rgba) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  } else {
    picture = surface_of(*m_screen, m_scale);
  }
  GtkWidget* view = selection_view(&Screenshot::on_done, this, picture);
  if (picture) cairo_surface_destroy(picture);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // The keyboard and the pointer go to the selection while it is open, so
  // that Escape reaches it although the window manager never focuses it.
  // Shown without them it could not be ended: it closes again at once.
  GdkWindow* shown = gtk_widget_get_window(window);
  const GdkGrabStatus grab =
      shown ? gdk_seat_grab(gdk_display_get_default_seat(gdk), shown, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr,
                            nullptr, nullptr)
            : GDK_GRAB_NOT_VIEWABLE;
  if (grab != GDK_GRAB_SUCCESS) {
    gtk_widget_destroy(window);
    m_screen.reset();
    return zelt::fail("снимок экрана: клавиатура или мышь заняты другой программой");
  }
  m_window = window;
  return zelt::ok();
}

void Screenshot::close() {
  if (!m_window) return;
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(m_window)));
  gtk_widget_destroy(std::exchange(m_window, nullptr));
  m_screen.reset();
}

void Screenshot::on_done(const Region* region, void* data) {
  auto* self = static_cast<Screenshot*>(data);
  nlohmann::json message;
  if (region && self->m_screen) {
    // The region in screen pixels, inside the picture.
    const int s = self->m_scale;
    const int x = std::clamp(int(std::lround(region->x * s)), 0, self->m_screen->width);
    const int y = std::clamp(int(std::lround(region->y * s)), 0, self->m_screen->height);
    const int w = std::clamp(int(std::lround(region->w * s)), 0, self->m_screen->width - x);
    const int h = std::clamp(int(std::lround(region->h * s)), 0, self->m_screen->height - y);
    const auto image = x11::jpeg_data_url(crop(*self->m_screen, {x, y, w, h}), w, h);
    message = {{"height", h}, {"image", image.value_or("")}, {"width", w}, {"x", x}, {"y", y}};
  } else {
    message = {{"cancelled", true}};
  }
  // Closed first, so that the callback may open the next selection.
  self->close();
  if (self->m_callback) self->m_callback(message.dump().c_str());
}

}  // namespace kimur::panels
