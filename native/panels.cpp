#include "panels.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kimur::panels {

GtkWidget* nonactivating_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

ReminderPanel::ReminderPanel(std::uint64_t reminder_id, Action action)
    : m_reminder_id(reminder_id), m_action(action), m_window(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  g_object_ref_sink(m_window);
  gtk_window_set_accept_focus(m_window, FALSE);
  gtk_window_set_focus_on_map(m_window, FALSE);
  gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_keep_above(m_window, TRUE);
}

ReminderPanel::~ReminderPanel() {
  gtk_widget_destroy(GTK_WIDGET(m_window));
  g_object_unref(m_window);
}

void ReminderPanel::dismiss_reminder() const { m_action(m_reminder_id, 0); }
void ReminderPanel::record_reminder() const { m_action(m_reminder_id, 1); }

void SelectionDrag::press(Point p) {
  m_start = p;
  m_current = p;
}

void SelectionDrag::drag(Point p) { m_current = p; }

std::optional<Region> SelectionDrag::release(Point p) {
  m_current = p;
  const auto region = current();
  if (region && region->w >= 8 && region->h >= 8) return region;
  m_start.reset();
  m_current.reset();
  return std::nullopt;
}

std::optional<Region> SelectionDrag::current() const {
  if (!m_start || !m_current) return std::nullopt;
  return Region{std::min(m_start->x, m_current->x), std::min(m_start->y, m_current->y),
                std::abs(m_current->x - m_start->x), std::abs(m_current->y - m_start->y)};
}

namespace {

struct SelectionState {
  SelectionDrag drag;
  SelectionDone done = nullptr;
  void* data = nullptr;
};

SelectionState* state_of(GtkWidget* widget) {
  return static_cast<SelectionState*>(g_object_get_data(G_OBJECT(widget), "kimur-selection"));
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  state_of(widget)->drag.press({event->x, event->y});
  gtk_widget_grab_focus(widget);
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  state_of(widget)->drag.drag({event->x, event->y});
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_release(GtkWidget* widget, GdkEventButton* event, gpointer) {
  SelectionState* state = state_of(widget);
  if (const auto region = state->drag.release({event->x, event->y})) {
    if (state->done) state->done(&*region, state->data);
  } else {
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  SelectionState* state = state_of(widget);
  if (state->done) state->done(nullptr, state->data);
  return TRUE;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0.28);
  cairo_paint(cr);
  if (const auto region = state_of(widget)->drag.current()) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_rectangle(cr, region->x, region->y, region->w, region->h);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, region->x - 0.5, region->y - 0.5, region->w + 1, region->h + 1);
    cairo_stroke(cr);
  }
  return TRUE;
}

}  // namespace

GtkWidget* selection_view(SelectionDone done, void* data) {
  GtkWidget* area = gtk_drawing_area_new();
  auto* state = new SelectionState;
  state->done = done;
  state->data = data;
  g_object_set_data_full(G_OBJECT(area), "kimur-selection", state,
                         [](gpointer p) { delete static_cast<SelectionState*>(p); });
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                  GDK_KEY_PRESS_MASK);
  g_signal_connect(area, "button-press-event", G_CALLBACK(&on_press), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(&on_motion), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(&on_release), nullptr);
  g_signal_connect(area, "key-press-event", G_CALLBACK(&on_key), nullptr);
  g_signal_connect(area, "draw", G_CALLBACK(&on_draw), nullptr);
  return area;
}

std::string capture_message(std::int64_t at_ms, const std::optional<Source>& source, bool needs_accessibility,
                            const std::optional<std::string>& text) {
  nlohmann::json message{{"at", at_ms}};
  if (source) {
    message["app"] = source->name;
    message["bundleId"] = source->id;
  }
  if (needs_accessibility) message["needsAccessibility"] = true;
  const auto blank = [](const std::string& t) {
    return t.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  };
  if (text && !blank(*text)) {
    message["kind"] = "text";
    message["text"] = *text;
  } else {
    message["kind"] = "empty";
  }
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kimur::panels
