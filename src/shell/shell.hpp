// The application shell as the core sees it: windows by label, scripts into
// pages, the menu, the main thread and exit requests. The GTK/WebKitGTK
// implementation lives beside this header; tests put a recording fake in its place.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelt::shell {

struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+1"
  bool enabled = true;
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

// The application handle given to every handler.
class App {
 public:
  virtual ~App() = default;

  // Appends a submenu to the application menu and installs it.
  virtual result<void> install_menu(const Submenu& submenu) = 0;
  // The Dock icon; there is no Dock on this platform, so implementations may ignore it.
  virtual void set_dock_visible(bool visible) = 0;
  // Labels of the web-view windows the shell holds now.
  virtual std::vector<std::string> window_labels() = 0;
  // Runs the function on the main thread (from any thread).
  virtual void post(std::function<void()> fn) = 0;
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
};

}  // namespace zelt::shell
