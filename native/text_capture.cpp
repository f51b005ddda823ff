#include "text_capture.hpp"

#include "base/text.hpp"
#include "x11_pictures.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

namespace kimur::panels {

std::string capture_message(std::int64_t at_ms, const std::optional<Source>& source, bool needs_accessibility,
                            const std::optional<std::string>& text) {
  nlohmann::json message{{"at", at_ms}};
  if (source) {
    message["app"] = source->name;
    message["bundleId"] = source->id;
  }
  if (needs_accessibility) message["needsAccessibility"] = true;
  if (text && !zelt::text::trim(*text).empty()) {
    message["kind"] = "text";
    message["text"] = *text;
  } else {
    message["kind"] = "empty";
  }
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Source> front_application() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::nullopt;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk);
  const Window root = DefaultRootWindow(display);
  const auto active =
      x11::long_property(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  if (active.empty() || active[0] == 0) return std::nullopt;
  const Window window = active[0];
  const auto pid = x11::long_property(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
  // WM_CLASS holds the instance and the class, each ended by a NUL.
  const std::string wm_class = x11::text_property(display, window, XA_WM_CLASS, XA_STRING);
  const std::string instance = wm_class.substr(0, wm_class.find('\0'));
  std::string class_name;
  if (instance.size() < wm_class.size()) {
    class_name = wm_class.substr(instance.size() + 1);
    class_name = class_name.substr(0, class_name.find('\0'));
  }
  // This program's own window is no source; a window that names no process
  // is taken for this program's when its instance is this program's name.
  const char* own_name = g_get_prgname();
  const bool own = pid.empty() ? instance == (own_name ? own_name : "")
                               : static_cast<pid_t>(pid[0]) == ::getpid();
  if (own) return std::nullopt;
  return Source{class_name.empty() ? instance : class_name, instance};
}

// What the capture object shares with the captures under way.
struct TextCapture::Shared {
  TextCapture::Callback callback = nullptr;
  bool alive = true;     // the capture object still exists
  unsigned changes = 0;  // new owners of the clipboard seen so far
  gulong handler = 0;
};

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The data of one target the clipboard offered.
struct Saved {
  GdkAtom target;
  GdkAtom type;
  gint format = 8;
  std::vector<guchar> data;
};

// One capture, from its start to its message.
struct Run {
  std::shared_ptr<TextCapture::Shared> shared;
  std::int64_t at = 0;
  std::optional<Source> source;
  std::vector<GdkAtom> to_save;  // targets of the clipboard still to read
  GdkAtom reading = GDK_NONE;
  std::vector<Saved> saved;
  unsigned changes = 0;  // the clipboard's owner changes before the copy
};

void finish(std::unique_ptr<Run> run, const std::optional<std::string>& text) {
  if (!run->shared->alive || !run->shared->callback) return;
  const std::string message = capture_message(run->at, run->source, false, text);
  run->shared->callback(message.c_str());
}

bool blank(const char* text) { return !text || zelt::text::trim(text).empty(); }

// Ctrl+C to the window that has the keyboard, as if typed.
void press_copy_keys() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode c = XKeysymToKeycode(display, XK_c);
  if (!control || !c) return;
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, c, True, CurrentTime);
  XTestFakeKeyEvent(display, c, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XFlush(display);
}

// Gives the clipboard back what it held before the copy: this process
// serves the saved data from now on; with nothing saved it stays empty.
void restore(std::vector<Saved> saved) {
  if (saved.empty()) {
    gdk_selection_owner_set_for_display(gdk_display_get_default(), nullptr, GDK_SELECTION_CLIPBOARD,
                                        GDK_CURRENT_TIME, TRUE);
    return;
  }
  std::vector<GtkTargetEntry> entries;
  std::vector<gchar*> names;
  for (guint i = 0; i < saved.size(); ++i) {
    names.push_back(gdk_atom_name(saved[i].target));
    entries.push_back(GtkTargetEntry{names.back(), 0, i});
  }
  auto* held = new std::vector<Saved>(std::move(saved));
  const bool set = gtk_clipboard_set_with_data(
      clipboard(), entries.data(), static_cast<guint>(entries.size()),
      [](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
        const auto& items = *static_cast<std::vector<Saved>*>(data);
        if (info >= items.size()) return;
        const Saved& item = items[info];
        gtk_selection_data_set(selection, item.type, item.format, item.data.data(),
                               static_cast<gint>(item.data.size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::vector<Saved>*>(data); }, held);
  if (!set) delete held;
  for (gchar* name : names) g_free(name);
}

void on_copied(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  std::optional<std::string> copied;
  if (text) copied = zelt::text::lossy_utf8(text);
  restore(std::move(run->saved));
  finish(std::move(run), copied);
}

gboolean after_copy_wait(gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  if (run->shared->changes == run->changes) {
    // Nothing was copied: the clipboard is left as it is.
    finish(std::move(run), std::nullopt);
  } else {
    gtk_clipboard_request_text(clipboard(), &on_copied, run.release());
  }
  return G_SOURCE_REMOVE;
}

void copy_selection(std::unique_ptr<Run> run) {
  run->changes = run->shared->changes;
  press_copy_keys();
  g_timeout_add(TextCapture::kCopyWaitMs, &after_copy_wait, run.release());
}

void save_next(std::unique_ptr<Run> run);

void on_saved(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
  if (length >= 0) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    run->saved.push_back(Saved{run->reading, gtk_selection_data_get_data_type(selection),
                               gtk_selection_data_get_format(selection),
                               std::vector<guchar>(bytes, bytes + length)});
  }
  save_next(std::move(run));
}

// Reads the clipboard's targets one after another, then copies.
void save_next(std::unique_ptr<Run> run) {
  if (run->to_save.empty()) {
    copy_selection(std::move(run));
    return;
  }
  const GdkAtom target = run->to_save.front();
  run->to_save.erase(run->to_save.begin());
  run->reading = target;
  gtk_clipboard_request_contents(clipboard(), target, &on_saved, run.release());
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  // The targets that describe the selection rather than hold it are the
  // owner's own business.
  static const char* const kMeta[] = {"TARGETS",      "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
                                      "DELETE",       "INSERT_SELECTION", "INSERT_PROPERTY", "ATOM_PAIR"};
  for (gint i = 0; atoms && i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    bool meta = false;
    for (const char* m : kMeta) meta = meta || g_strcmp0(name, m) == 0;
    g_free(name);
    if (!meta) run->to_save.push_back(atoms[i]);
  }
  save_next(std::move(run));
}

void on_primary(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  if (!blank(text)) {
    finish(std::move(run), zelt::text::lossy_utf8(text));
    return;
  }
  // Nothing selected that PRIMARY tells of: copy the selection, keeping
  // what the clipboard holds to give it back.
  gtk_clipboard_request_targets(clipboard(), &on_targets, run.release());
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) { ++static_cast<TextCapture::Shared*>(data)->changes; }

}  // namespace

TextCapture::TextCapture(Callback callback) : m_shared(std::make_shared<Shared>()) {
  m_shared->callback = callback;
  m_shared->handler = g_signal_connect(clipboard(), "owner-change", G_CALLBACK(&on_owner_change), m_shared.get());
}

TextCapture::~TextCapture() {
  m_shared->alive = false;
  g_signal_handler_disconnect(clipboard(), m_shared->handler);
}

void TextCapture::capture(std::optional<std::string> text) {
  auto run = std::make_unique<Run>();
  run->shared = m_shared;
  run->at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  run->source = front_application();
  m_previous_app = run->source;
  if (!run->source || text) {
    finish(std::move(run), text);
    return;
  }
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), &on_primary, run.release());
}

}  // namespace kimur::panels
