/*
 * Provides the GTK parts around recording: a reminder window that takes no focus, a status-area
 * item with a menu and a blinking icon, and a view for picking a rectangle by dragging. Choices
 * leave through callbacks: the reminder and the menu pass small integer codes, the selection view
 * a region or null. In that view the mouse handlers feed SelectionDrag and ask for a redraw, and
 * on_draw reads the rectangle back from it. The blink timer and the tray callback hold raw
 * pointers to the RecordingMenu, so its destructor has to stop both.
 */
#include "panels.hpp"

#include "shell/tray.hpp"

#include <algorithm>
#include <cmath>

namespace kimur::panels {

// A click works the button without moving the keyboard focus to it.
GtkWidget* nonactivating_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

ReminderPanel::ReminderPanel(std::uint64_t reminder_id, Action action)
    : m_reminder_id(reminder_id), m_action(action), m_window(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  // GTK holds its own reference to a toplevel window, so this takes a second one. It keeps
  // m_window valid through gtk_widget_destroy in the destructor, which then gives it back.
  g_object_ref_sink(m_window);
  // Together with the next call this leaves the keyboard with the window the user is typing in
  // when the reminder appears.
  gtk_window_set_accept_focus(m_window, FALSE);
  gtk_window_set_focus_on_map(m_window, FALSE);
  gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_keep_above(m_window, TRUE);
}

ReminderPanel::~ReminderPanel() {
  gtk_widget_destroy(GTK_WIDGET(m_window));
  g_object_unref(m_window);
}

// The action tells the two answers apart by its second argument: 0 dismisses, 1 records.
void ReminderPanel::dismiss_reminder() const { m_action(m_reminder_id, 0); }
void ReminderPanel::record_reminder() const { m_action(m_reminder_id, 1); }

namespace {

// The recording menu's icons, drawn here: a grey ring when idle, a red dot
// while recording, bright and dim in turn.
enum class Icon { Idle, Bright, Dim };

std::vector<std::uint8_t> icon_png(Icon icon) {
  constexpr int kSize = 22;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  // The circle is centred at (11, 11) with radius 7. Stroked 2 wide, the idle ring covers radii 6
  // to 8 and stays inside the 22-pixel square; the rest of the new surface is transparent.
  cairo_arc(cr, kSize / 2.0, kSize / 2.0, 7, 0, 2 * G_PI);
  if (icon == Icon::Idle) {
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
  } else {
    const double red = icon == Icon::Bright ? 0.9 : 0.45;
    cairo_set_source_rgb(cr, red, 0.1, 0.1);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::vector<std::uint8_t> png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
        // Cairo hands over the PNG in pieces, so each one is appended.
        bytes->insert(bytes->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

struct MenuEntry {
  const char* id;
  const char* text;
  std::int32_t code;  // 0: a separator
};

// The order here is the order in the menu; the codes are what the action receives, so entries can
// be moved without renumbering them.
constexpr MenuEntry kMenu[] = {
    {"open", "Открыть Кимур", 4},
    {"note", "Новая заметка", 5},
    {"screenshot-note", "Заметка со снимком экрана", 6},
    {"", "", 0},
    {"start", "Начать запись", 1},
    {"pause", "Приостановить запись", 2},
    {"stop", "Остановить запись", 3},
};

constexpr guint kBlinkMs = 600;

}  // namespace

zelt::result<std::unique_ptr<RecordingMenu>> RecordingMenu::create(Action action) {
  auto item = std::make_unique<zelt::shell::Trays>();
  std::unique_ptr<RecordingMenu> menu(new RecordingMenu(action, std::move(item)));
  zelt::shell::TrayOptions options;
  options.id = kItemId;
  options.icon_png = icon_png(Icon::Idle);
  options.tooltip = "Запись встречи";
  const RecordingMenu* self = menu.get();
  // The raw pointer stays good when the unique_ptr is returned, since the object itself does not
  // move.
  options.on_menu = [self](const std::string& item_id) { self->on_menu(item_id); };
  // A failure here or in set_menu returns at once, and the half-built menu is destroyed with its
  // tray item.
  BOOST_OUTCOME_TRY(menu->m_item->create(options));
  std::vector<zelt::shell::MenuItem> items;
  for (const auto& entry : kMenu) {
    zelt::shell::MenuItem item;
    item.separator = entry.code == 0;
    item.id = entry.id;
    item.text = entry.text;
    items.push_back(std::move(item));
  }
  BOOST_OUTCOME_TRY(menu->m_item->set_menu(kItemId, items));
  return menu;
}

RecordingMenu::RecordingMenu(Action action, std::unique_ptr<zelt::shell::Trays> item)
    : m_action(action), m_item(std::move(item)) {}

RecordingMenu::~RecordingMenu() {
  // The timer goes first, because blink works on this object and its m_item.
  if (m_timer) g_source_remove(m_timer);
  // The item leaves the status area with its indicator.
  m_item.reset();
}

void RecordingMenu::on_menu(const std::string& item_id) const {
  for (const auto& entry : kMenu) {
    // Unknown ids and separators cause no action.
    if (entry.code != 0 && item_id == entry.id) m_action(entry.code);
  }
}

void RecordingMenu::set_recording(bool on) {
  // A repeated call changes nothing; a second start would otherwise add another timer and lose the
  // id of the first.
  if (on == recording()) return;
  if (on) {
    // The bright icon is shown at once, so the first tick, 600 ms later, turns to the dim one.
    m_bright = true;
    m_timer = g_timeout_add(kBlinkMs, &RecordingMenu::blink, this);
  } else {
    g_source_remove(m_timer);
    m_timer = 0;
    m_bright = false;
  }
  (void)m_item->set_icon(kItemId, icon_png(on ? Icon::Bright : Icon::Idle));
}

gboolean RecordingMenu::blink(gpointer data) {
  auto* self = static_cast<RecordingMenu*>(data);
  self->m_bright = !self->m_bright;
  (void)self->m_item->set_icon(kItemId, icon_png(self->m_bright ? Icon::Bright : Icon::Dim));
  // The timer runs on until set_recording(false) or the destructor removes it.
  return G_SOURCE_CONTINUE;
}

std::vector<zelt::shell::MenuItem> RecordingMenu::menu() const { return m_item->menu(kItemId); }

bool RecordingMenu::choose(const std::string& item_id) { return m_item->activate(kItemId, item_id); }

// Both corners start at the same point, so until the pointer moves the region is empty in size but
// present.
void SelectionDrag::press(Point p) {
  m_start = p;
  m_current = p;
}

void SelectionDrag::drag(Point p) { m_current = p; }

std::optional<Region> SelectionDrag::release(Point p) {
  m_current = p;
  const auto region = current();
  // Under 8 in either direction it counts as a stray click and the selection is dropped. An
  // accepted one keeps its corners, so it is still drawn until the next press.
  if (region && region->w >= 8 && region->h >= 8) return region;
  m_start.reset();
  m_current.reset();
  return std::nullopt;
}

std::optional<Region> SelectionDrag::current() const {
  if (!m_start || !m_current) return std::nullopt;
  // The drag may go in any direction: from (100, 80) to (40, 120) gives x 40, y 80, w 60, h 40.
  return Region{std::min(m_start->x, m_current->x), std::min(m_start->y, m_current->y),
                std::abs(m_current->x - m_start->x), std::abs(m_current->y - m_start->y)};
}

namespace {

struct SelectionState {
  SelectionDrag drag;
  SelectionDone done = nullptr;
  void* data = nullptr;
  cairo_surface_t* screen = nullptr;  // the screen's picture, held; or none
  ~SelectionState() {
    if (screen) cairo_surface_destroy(screen);
  }
};

// Works only for widgets made by selection_view, which attaches the state; the handlers use the
// result unchecked.
SelectionState* state_of(GtkWidget* widget) {
  return static_cast<SelectionState*>(g_object_get_data(G_OBJECT(widget), "kimur-selection"));
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  state_of(widget)->drag.press({event->x, event->y});
  // Keys reach only the focused widget, so this lets Escape arrive at on_key.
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
    // The region is a local of this handler: the receiver must copy what it wants to keep.
    if (state->done) state->done(&*region, state->data);
  } else {
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  SelectionState* state = state_of(widget);
  // A null region reports that the selection was cancelled.
  if (state->done) state->done(nullptr, state->data);
  return TRUE;
}

constexpr double kDim = 0.28;

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const SelectionState* state = state_of(widget);
  if (state->screen) {
    // The picture of the screen, dimmed; the selection shows it undimmed.
    cairo_set_source_surface(cr, state->screen, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, kDim);
    cairo_paint(cr);
  } else {
    // A transparent window: the dimming replaces what the window held.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, kDim);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  if (const auto region = state->drag.current()) {
    cairo_save(cr);
    // The source operator overwrites the dimmed pixels. With the default one, painting a fully
    // transparent colour would leave the dimming in place.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (state->screen) {
      cairo_set_source_surface(cr, state->screen, 0, 0);
    } else {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_rectangle(cr, region->x, region->y, region->w, region->h);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    // The outline lies just outside the selection: for x 10 and w 20 its left line is centred on
    // 9.5 and covers 9 to 10, its right one covers 30 to 31.
    cairo_rectangle(cr, region->x - 0.5, region->y - 0.5, region->w + 1, region->h + 1);
    cairo_stroke(cr);
  }
  return TRUE;
}

}  // namespace

GtkWidget* selection_view(SelectionDone done, void* data, cairo_surface_t* screen) {
  GtkWidget* area = gtk_drawing_area_new();
  auto* state = new SelectionState;
  state->done = done;
  state->data = data;
  // The view takes its own reference, so the caller may release the picture after this call;
  // SelectionState drops it when the widget's data is freed.
  state->screen = screen ? cairo_surface_reference(screen) : nullptr;
  g_object_set_data_full(G_OBJECT(area), "kimur-selection", state,
                         [](gpointer p) { delete static_cast<SelectionState*>(p); });
  gtk_widget_set_can_focus(area, TRUE);
  // A drawing area gets no button or key events unless it asks for them. Motion is asked for only
  // while the primary button is down.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                  GDK_KEY_PRESS_MASK);
  g_signal_connect(area, "button-press-event", G_CALLBACK(&on_press), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(&on_motion), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(&on_release), nullptr);
  g_signal_connect(area, "key-press-event", G_CALLBACK(&on_key), nullptr);
  g_signal_connect(area, "draw", G_CALLBACK(&on_draw), nullptr);
  return area;
}

}  // namespace kimur::panels
