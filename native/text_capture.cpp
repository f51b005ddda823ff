#include "text_capture.hpp"

#include "base/text.hpp"
#include "x11_pictures.hpp"
#include "x11_replies.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

namespace {

// The window the window manager reports active; none when it names none.
Window active_window(Display* display) {
  const auto active = x11::long_property(display, DefaultRootWindow(display),
                                         XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  return active.empty() ? Window(0) : Window(active[0]);
}

// The application of a window, unless it is this process.
std::optional<Source> source_of(Display* display, Window window) {
  if (window == 0) return std::nullopt;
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

Display* x_display() {
  GdkDisplay* gdk = gdk_display_get_default();
  return gdk && GDK_IS_X11_DISPLAY(gdk) ? GDK_DISPLAY_XDISPLAY(gdk) : nullptr;
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void log_line(const std::string& text) { std::fprintf(stderr, "[kimur] %s\n", text.c_str()); }

bool blank(const std::optional<std::string>& text) { return !text || zelt::text::trim(*text).empty(); }

// Whether the window, or a window inside it, has the keyboard. Errors come
// back as values: the windows may vanish between two requests.
bool has_keyboard(Display* display, Window window) {
  xcb_connection_t* c = x11::connection(display);
  xcb_generic_error_t* error = nullptr;
  const auto focus = x11::owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error), error);
  xcb_window_t current = focus ? focus->focus : xcb_window_t(XCB_NONE);
  // A window lies at most a few levels below a top-level one.
  for (int depth = 0; depth < 32 && current != XCB_NONE && current != XCB_INPUT_FOCUS_POINTER_ROOT; ++depth) {
    if (current == window) return true;
    const auto tree = x11::owned(xcb_query_tree_reply(c, xcb_query_tree(c, current), &error), error);
    if (!tree) return false;
    current = current == tree->root ? xcb_window_t(XCB_NONE) : tree->parent;
  }
  return false;
}

// Ctrl+C to the window that has the keyboard, as if typed.
void press_copy_keys(Display* display) {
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

// Gives the clipboard back the text it held before the copy: this process
// serves it from now on in every text form, and hands it to the desktop's
// clipboard manager when the program ends (as the program that first held
// it would have), so the text outlives this program where a manager keeps
// clipboards. Without a text the clipboard is left empty.
void give_back(const std::optional<std::string>& text) {
  if (!text) {
    gdk_selection_owner_set_for_display(gdk_display_get_default(), nullptr, GDK_SELECTION_CLIPBOARD,
                                        GDK_CURRENT_TIME, TRUE);
    return;
  }
  gtk_clipboard_set_text(clipboard(), text->data(), static_cast<gint>(text->size()));
  gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer count) { ++*static_cast<unsigned*>(count); }

}  // namespace

std::optional<Source> front_application() {
  Display* display = x_display();
  if (!display) return std::nullopt;
  return source_of(display, active_window(display));
}

// One capture, from its start to its message. Every wait it is in (a read,
// the copy's delay) belongs to it and ends with it.
struct TextCapture::Run {
  TextCapture* owner = nullptr;
  std::int64_t at = 0;
  std::optional<Source> source;
  Window window = 0;                   // the captured window
  std::optional<std::string> saved;    // the clipboard's text before the copy
  unsigned changes = 0;                // the clipboard's owner changes before the copy
  std::unique_ptr<x11::SelectionText> reading;
  guint timer = 0;

  ~Run() {
    if (timer) g_source_remove(timer);
  }

  void read(const char* selection, void (Run::*next)(x11::TextAnswer)) {
    reading = x11::SelectionText::read(
        selection, [this, next](x11::TextAnswer answer) { (this->*next)(std::move(answer)); }, owner->m_limits);
  }

  void on_primary(x11::TextAnswer answer) {
    if (!answer) log_line("выделение не прочитано: " + answer.error());
    if (answer && !blank(answer.value())) {
      finish(answer.value());
      return;
    }
    // Nothing selected that PRIMARY tells of: copy the selection, keeping
    // the clipboard's text to give it back.
    read("CLIPBOARD", &Run::on_saved);
  }

  void on_saved(x11::TextAnswer answer) {
    if (!answer) {
      // A copy now would lose what the clipboard holds.
      log_line("буфер обмена не сохранён, копирования не будет: " + answer.error());
      finish(std::nullopt);
      return;
    }
    saved = std::move(answer).value();
    Display* display = x_display();
    // The keys go only to the window the capture is about; when the user
    // has moved on meanwhile, they would reach another window.
    if (!display || !has_keyboard(display, window)) {
      log_line("окно с выделением уже не в фокусе, копирования не будет");
      finish(std::nullopt);
      return;
    }
    changes = owner->m_changes;
    press_copy_keys(display);
    timer = g_timeout_add(TextCapture::kCopyWaitMs, &Run::after_copy_wait, this);
  }

  static gboolean after_copy_wait(gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->timer = 0;
    if (run->owner->m_changes == run->changes) {
      // Nothing was copied: the clipboard is left as it is.
      run->finish(std::nullopt);
    } else {
      run->read("CLIPBOARD", &Run::on_copied);
    }
    return G_SOURCE_REMOVE;
  }

  void on_copied(x11::TextAnswer answer) {
    if (!answer) log_line("скопированный текст не прочитан: " + answer.error());
    give_back(saved);
    finish(answer ? answer.value() : std::nullopt);
  }

  // Sends the message; the run ends with it.
  void finish(const std::optional<std::string>& text) {
    const std::string message = capture_message(at, source, false, text);
    TextCapture* capture = owner;
    capture->forget(this);  // destroys this run
    if (capture->m_callback) capture->m_callback(message.c_str());
  }
};

TextCapture::TextCapture(Callback callback, x11::TextLimits limits) : m_callback(callback), m_limits(limits) {
  m_handler = g_signal_connect(clipboard(), "owner-change", G_CALLBACK(&on_owner_change), &m_changes);
}

TextCapture::~TextCapture() {
  g_signal_handler_disconnect(clipboard(), m_handler);
  m_runs.clear();
}

void TextCapture::forget(Run* run) {
  for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
    if (it->get() == run) {
      m_runs.erase(it);
      return;
    }
  }
}

void TextCapture::capture(std::optional<std::string> text) {
  auto run = std::make_unique<Run>();
  run->owner = this;
  run->at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (Display* display = x_display()) {
    run->window = active_window(display);
    run->source = source_of(display, run->window);
  }
  m_previous_app = run->source;
  Run* started = m_runs.emplace_back(std::move(run)).get();
  if (!started->source || text) {
    started->finish(text);
    return;
  }
  started->read("PRIMARY", &Run::on_primary);
}

}  // namespace kimur::panels
