// The application shell as the core sees it: windows by label, scripts into
// pages, the page-command bridge, the menu, the clipboard, the main thread
// and exit requests. The GTK/WebKitGTK implementation lives beside this
// header; tests put a recording fake in its place.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::shell {

// The scheme under which the embedded pages are served: "kimur-app://localhost/zelt.html".
inline constexpr std::string_view kPageScheme = "kimur-app";
inline constexpr std::string_view kPageOrigin = "kimur-app://localhost";

// The address of an embedded page ("zelt.html" or "/zelt.html").
inline std::string page_url(std::string_view page) {
  std::string url(kPageOrigin);
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+1"
  bool enabled = true;
  // A line between groups of items (the status-bar menu); id and text unused.
  bool separator = false;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};

enum class WindowEvent { Destroyed, FocusGained, FocusLost, Other };

enum class RunEventKind { Exit, ExitRequested, Reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  std::optional<int> exit_code;  // ExitRequested: the code the request carries
  bool prevent_exit = false;     // ExitRequested: set by the handler to cancel it
};

struct Size {
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

// A window's outer frame or a monitor's work area, in physical pixels.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Frame&) const = default;
};

// A monitor: its area (the work area of a window's monitor, the whole
// monitor for the primary one) and its scale factor.
struct Monitor {
  Frame area;
  double scale = 1;
};

// A web-view window to open.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // an embedded page, the window's first page
  std::string title;
  Size size{800, 600};  // inner size in logical pixels
  std::optional<Size> min_size;
  // A window with the bridge runs the embedded pages: its pages may send page
  // commands, and it never leaves the embedded pages (outside links go to the
  // system, everything else is refused). A window without it shows outside
  // pages (the login window) and has no page commands.
  bool bridge = true;
  std::string user_agent;  // empty: the web view's own
  // Windows without the bridge: asked before each navigation with the target
  // address; false cancels it. Missing: every navigation proceeds.
  std::function<bool(const std::string& url)> on_navigation;
  // This window's own events, after the application's window handler.
  std::function<void(WindowEvent)> on_event;
  // Small floating windows (the meeting-start alert): a fixed size, no title
  // bar or frame, above other windows, on every workspace, and shown without
  // taking the keyboard focus from the window the user works in.
  bool resizable = true;
  bool decorated = true;
  bool keep_above = false;
  bool all_workspaces = false;
  bool takes_focus = true;
  // Where the outer top-left corner goes (logical pixels); missing: centred.
  std::optional<Point> position;
};

// An item in the desktop's status area with a menu (the agenda).
struct TrayOptions {
  std::string id;
  std::vector<std::uint8_t> icon_png;  // drawn in the colour of the status area
  std::string tooltip;
  // A chosen menu item's id, on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
};

// A cookie of a web view's data store.
struct Cookie {
  std::string domain;
  std::string name;
  std::string value;
};

// A page command as a page sent it through its invoke function.
struct PageCommand {
  std::string label;      // the calling window
  std::string name;       // "kimur_cmd"
  std::string args_json;  // the argument object as JSON text
};

// The one answer to a page's invoke: its promise resolves or rejects once.
// Any thread may answer; an answer after the first is ignored. A reply dropped
// without an answer rejects the page's call.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve_json(std::string json) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject(std::string text) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// The application handle given to every handler. Unless said otherwise an
// operation may be called from any thread; work that touches windows is then
// posted to the main thread.
class App {
 public:
  virtual ~App() = default;

  // Appends a submenu to the application menu and installs it. Main thread.
  virtual result<void> install_menu(const Submenu& submenu) = 0;
  // The Dock icon; there is no Dock on this platform, so implementations may ignore it.
  virtual void set_dock_visible(bool visible) = 0;

  // Opens the window, or brings the window that has the label to the front
  // and leaves it as it is. Answers true when a window was made. Main thread.
  virtual result<bool> open_window(const WindowOptions& options) = 0;
  // Labels of the web-view windows the shell holds now.
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Brings the window to the front; nothing when it is missing.
  virtual void show_window(const std::string& label) = 0;
  // Asks the window to close, as its close button does.
  virtual void close_window(const std::string& label) = 0;
  // Destroys the window at once, without a close request.
  virtual void destroy_window(const std::string& label) = 0;
  // Sets the window's title; nothing when it is missing by then.
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  // Loads an address in the window (a window with the bridge refuses every
  // address outside the embedded pages). Main thread; false when it is missing.
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // Evaluates a script in the window's page on the main thread, without
  // waiting for it; nothing when the window is missing.
  virtual void eval(const std::string& label, const std::string& script) = 0;
  // Reads every cookie of the window's web-view data store; done runs on the
  // main thread at most once. Main thread; false (and done never runs) when
  // the window is missing.
  virtual bool read_cookies(const std::string& label, std::function<void(std::vector<Cookie>)> done) = 0;
  // Runs the function on the main thread with the window's native web view
  // (the pointer that the kimur_ C interface takes); nothing when the window
  // is missing by then.
  virtual void with_native_view(const std::string& label, std::function<void(void* view)> fn) = 0;

  // Window geometry (the call window's mini mode). The two reads wait for
  // the event loop's answer, so they must not be called on the main thread;
  // nothing when the window is missing or the loop does not answer in time.
  virtual std::optional<Frame> window_frame(const std::string& label) = 0;
  // The size of the window's content, without the frame the window manager
  // draws around it (physical pixels): the size that set_size sets.
  virtual std::optional<Size> window_inner_size(const std::string& label) = 0;
  virtual std::optional<Monitor> window_monitor(const std::string& label) = 0;
  // Requests posted to the main thread in the order made; nothing when the
  // window is missing by then.
  virtual void set_min_size(const std::string& label, Size logical) = 0;
  // The window's inner size: logical pixels, or physical ones.
  virtual void set_size(const std::string& label, Size size, bool physical) = 0;
  // Moves the window's outer top-left corner (physical pixels).
  virtual void move_window(const std::string& label, int x, int y) = 0;
  virtual void set_keep_above(const std::string& label, bool on) = 0;
  virtual void set_all_workspaces(const std::string& label, bool on) = 0;
  virtual void unminimize(const std::string& label) = 0;

  // The primary monitor in physical pixels, or nothing when the system names
  // none. Main thread, or any other thread (which then waits for the loop).
  virtual std::optional<Monitor> primary_monitor() = 0;

  // The status-area item. create_tray makes it with an empty menu; the error
  // is why the icon or the item could not be made. Main thread.
  virtual result<void> create_tray(const TrayOptions& options) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  // Replaces the item's menu and sets the text beside its icon (empty: none).
  // Both wait until the main thread has done it, so they must not be called
  // on the main thread; a loop that does not answer in time counts as done.
  virtual result<void> set_tray_menu(const std::string& id, const std::vector<MenuItem>& items) = 0;
  virtual void set_tray_title(const std::string& id, const std::string& title) = 0;

  // Runs the function on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs the function on the main thread after the delay.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  virtual void write_clipboard(std::string text) = 0;
  // The clipboard's text, or nothing when it holds none; done runs on the main thread.
  virtual void read_clipboard(std::function<void(std::optional<std::string>)> done) = 0;

  // Asks the event loop to end; without a code it is the request that follows
  // the last window's closing.
  virtual void request_exit(std::optional<int> code) = 0;
};

// What the core hands to the shell when it is built.
struct Handlers {
  // The start-up hook, once, on the main thread when the loop is ready.
  std::function<result<void>(App&)> on_ready;
  std::function<void(App&, const std::string& menu_id)> on_menu;
  std::function<void(App&, const std::string& label, WindowEvent)> on_window;
  std::function<void(App&, RunEvent&)> on_run;
  // A page command, on the main thread; false when no handler takes the
  // command's name (the shell then rejects the page's call).
  std::function<bool(App&, const PageCommand&, ReplyPtr)> on_command;
};

}  // namespace zelt::shell
