// Window helpers on X11 through GDK, for the window that holds a web view.
//
// The window states of the visibility watch on this desktop: 3 when the
// window has been hidden by the application itself (withdrawn: a Linux
// desktop cannot hide an application as a whole, and this is the nearest
// thing to it); 2 when the window manager has minimised it; 1 when some part
// of it is on screen; 0 when the X server reports it fully obscured by other
// windows (visibility events of the X server).
#include "kimur_window.h"

#include "video_stage.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kVisibilityKey = "kimur-visibility";
constexpr guint kSettleMs = 600;

GtkWindow* window_of(void* web_view) {
  if (!web_view || !GTK_IS_WIDGET(web_view)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// The last visibility the X server reported for the window; windows start
// out visible until told otherwise.
GdkVisibilityState visibility_of(GtkWindow* window) {
  const auto stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kVisibilityKey));
  return stored == 0 ? GDK_VISIBILITY_UNOBSCURED : static_cast<GdkVisibilityState>(stored - 1);
}

int32_t state_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GDK_WINDOW_STATE_WITHDRAWN;
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) || (state & GDK_WINDOW_STATE_WITHDRAWN)) return 3;
  if (state & GDK_WINDOW_STATE_ICONIFIED) return 2;
  return visibility_of(window) == GDK_VISIBILITY_FULLY_OBSCURED ? 0 : 1;
}

std::string frame_text(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return "{{" + std::to_string(a.x) + ", " + std::to_string(a.y) + "}, {" + std::to_string(a.width) + ", " +
         std::to_string(a.height) + "}}";
}

const char* type_name_of(GtkWidget* widget) { return widget ? G_OBJECT_TYPE_NAME(widget) : "(нет)"; }

// The one visibility watch of the process.
struct Watch {
  GWeakRef window;
  gulong state_handler = 0;
  gulong visibility_handler = 0;
  void (*callback)(int32_t) = nullptr;
  unsigned generation = 0;
  // The state of the latest check scheduled, while it waits. X delivers a
  // change as several events (the window manager's state, the mapping, the
  // visibility); they wait on one check instead of reporting it again each.
  int32_t pending = -1;
};

Watch& watch() {
  static Watch w = [] {
    Watch fresh;
    g_weak_ref_init(&fresh.window, nullptr);
    return fresh;
  }();
  return w;
}

// A check 0.6 s after a notification: the state it saw must still hold.
struct Check {
  GWeakRef window;
  int32_t state = 0;
  unsigned generation = 0;
};

gboolean run_check(gpointer data) {
  auto* check = static_cast<Check*>(data);
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&check->window));
  Watch& w = watch();
  const bool current = check->generation == w.generation;
  if (current && w.pending == check->state) w.pending = -1;
  if (window) {
    if (current && w.callback && state_of(window) == check->state) w.callback(check->state);
    g_object_unref(window);
  }
  g_weak_ref_clear(&check->window);
  delete check;
  return G_SOURCE_REMOVE;
}

void notified(GtkWindow* window) {
  Watch& w = watch();
  const int32_t state = state_of(window);
  if (state == w.pending) return;
  auto* check = new Check;
  g_weak_ref_init(&check->window, window);
  check->state = state;
  check->generation = w.generation;
  w.pending = state;
  g_timeout_add(kSettleMs, &run_check, check);
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  // Focus and tiling changes are not visibility changes.
  if (event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) notified(GTK_WINDOW(widget));
  return FALSE;
}

gboolean on_visibility(GtkWidget* widget, GdkEventVisibility* event, gpointer) {
  g_object_set_data(G_OBJECT(widget), kVisibilityKey, GINT_TO_POINTER(static_cast<int>(event->state) + 1));
  notified(GTK_WINDOW(widget));
  return FALSE;
}

void unwatch() {
  Watch& w = watch();
  ++w.generation;
  if (auto* old = static_cast<GtkWidget*>(g_weak_ref_get(&w.window))) {
    if (w.state_handler) g_signal_handler_disconnect(old, w.state_handler);
    if (w.visibility_handler) g_signal_handler_disconnect(old, w.visibility_handler);
    g_object_unref(old);
  }
  w.state_handler = w.visibility_handler = 0;
  w.callback = nullptr;
  w.pending = -1;
  g_weak_ref_set(&w.window, nullptr);
}

// Moving the borderless window by dragging its background. The view's own
// handlers run before the web view's, so a press is seen first here: it is
// kept, the page is asked whether the point is a control, and when it is
// not and the button is still down, the window manager moves the window from
// that press on. The page gets the press either way, so controls act as usual.
constexpr const char* kDragKey = "kimur-background-drag";

// A point is the background unless it lies on something the user works.
constexpr const char* kHitTest =
    "(function(x, y) {"
    "  var e = document.elementFromPoint(x, y);"
    "  return !(e && e.closest('button, a[href], input, select, textarea, label, summary, [contenteditable],"
    " [role=\"button\"], [role=\"slider\"], [role=\"menuitem\"]'));"
    "})(%.1f, %.1f)";

struct BackgroundDrag {
  gulong press_handler = 0;
  gulong release_handler = 0;
  // The latest press of the primary button, while it is held.
  bool held = false;
  unsigned presses = 0;
  gint button = 0;
  gint root_x = 0, root_y = 0;
  guint32 time = 0;
};

// What the page's answer needs to find its press again.
struct HitTest {
  GWeakRef view;
  unsigned press = 0;
};

void on_hit_test(GObject* source, GAsyncResult* result, gpointer data) {
  auto* test = static_cast<HitTest*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool background = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (auto* view = static_cast<GtkWidget*>(g_weak_ref_get(&test->view))) {
    auto* drag = static_cast<BackgroundDrag*>(g_object_get_data(G_OBJECT(view), kDragKey));
    GtkWindow* window = window_of(view);
    // Only the latest press, still held, in a window that is still borderless.
    if (drag && window && background && drag->held && drag->presses == test->press) {
      drag->held = false;
      gtk_window_begin_move_drag(window, drag->button, drag->root_x, drag->root_y, drag->time);
    }
    g_object_unref(view);
  }
  g_weak_ref_clear(&test->view);
  delete test;
}

gboolean on_drag_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* drag = static_cast<BackgroundDrag*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  drag->held = true;
  ++drag->presses;
  drag->button = static_cast<gint>(event->button);
  drag->root_x = static_cast<gint>(event->x_root);
  drag->root_y = static_cast<gint>(event->y_root);
  drag->time = event->time;
  // The point in the view's own coordinates, which are the page's.
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    ox += a.x;
    oy += a.y;
  }
  char script[512];
  std::snprintf(script, sizeof script, kHitTest, event->x_root - ox, event->y_root - oy);
  auto* test = new HitTest;
  g_weak_ref_init(&test->view, view);
  test->press = drag->presses;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, &on_hit_test,
                                      test);
  return FALSE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<BackgroundDrag*>(data)->held = false;
  return FALSE;
}

void forget_drag(gpointer data) { delete static_cast<BackgroundDrag*>(data); }

void movable_by_background(GtkWidget* view, bool on) {
  if (!WEBKIT_IS_WEB_VIEW(view)) return;
  auto* drag = static_cast<BackgroundDrag*>(g_object_get_data(G_OBJECT(view), kDragKey));
  if (on == (drag != nullptr)) return;
  if (!on) {
    g_signal_handler_disconnect(view, drag->press_handler);
    g_signal_handler_disconnect(view, drag->release_handler);
    g_object_set_data(G_OBJECT(view), kDragKey, nullptr);  // frees it
    return;
  }
  drag = new BackgroundDrag;
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  drag->press_handler = g_signal_connect(view, "button-press-event", G_CALLBACK(&on_drag_press), drag);
  drag->release_handler = g_signal_connect(view, "button-release-event", G_CALLBACK(&on_drag_release), drag);
  g_object_set_data_full(G_OBJECT(view), kDragKey, drag, &forget_drag);
}

guint32 server_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
}

}  // namespace

extern "C" {

void kimur_window_chromeless(void* web_view, bool on) {
  GtkWindow* window = window_of(web_view);
  if (!window) return;
  // Without decorations the title and the window buttons go with the frame;
  // the page's own controls close the mini window, and its background moves it.
  gtk_window_set_decorated(window, !on);
  // The application menu bar has no place in the small window.
  if (GTK_IS_APPLICATION_WINDOW(window)) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), !on);
  movable_by_background(GTK_WIDGET(web_view), on);
  GtkWidget* stage = kimur::video::current_stage();
  std::fprintf(stderr, "[zelt] окно без рамки %d: webview %s в %s, подложка в %s\n", on ? 1 : 0,
               frame_text(GTK_WIDGET(web_view)).c_str(), type_name_of(gtk_widget_get_parent(GTK_WIDGET(web_view))),
               type_name_of(stage ? gtk_widget_get_parent(stage) : nullptr));
}

void kimur_window_bring_front(void* web_view, bool only_if_hidden) {
  GtkWindow* window = window_of(web_view);
  if (!window) return;
  if (only_if_hidden && state_of(window) == 1) return;
  gtk_window_deiconify(window);
  // Presenting with the server's time lets the window manager raise and
  // focus the window even while another application is active.
  gtk_window_present_with_time(window, server_time(window));
}

void kimur_window_watch_visibility(void* web_view, void (*callback)(int32_t state)) {
  GtkWindow* window = window_of(web_view);
  if (!window) return;
  unwatch();
  Watch& w = watch();
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_add_events(widget, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_set_events(gdk, GdkEventMask(gdk_window_get_events(gdk) | GDK_VISIBILITY_NOTIFY_MASK));
  }
  g_weak_ref_set(&w.window, widget);
  w.callback = callback;
  w.state_handler = g_signal_connect(widget, "window-state-event", G_CALLBACK(&on_window_state), nullptr);
  w.visibility_handler = g_signal_connect(widget, "visibility-notify-event", G_CALLBACK(&on_visibility), nullptr);
}

}  // extern "C"
