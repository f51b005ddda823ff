// A recording stand-in for the application shell: windows are labels with
// their options, and every request the core makes is kept for the test to
// look at. Posted and delayed functions wait until the test runs them.
#pragma once

#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

class FakeApp : public shell::App {
 public:
  struct Eval {
    std::string label;
    std::string script;
  };
  struct Delayed {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };

  result<void> install_menu(const shell::Submenu& submenu) override;
  void set_dock_visible(bool visible) override;
  result<bool> open_window(const shell::WindowOptions& options) override;
  std::vector<std::string> window_labels() override;
  bool has_window(const std::string& label) override;
  void show_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  // With destroy_events, also calls the window's own event handler with Destroyed.
  void destroy_window(const std::string& label) override;
  // Changes the title among the window's options.
  void set_title(const std::string& label, const std::string& title) override;
  bool navigate(const std::string& label, const std::string& url) override;
  void eval(const std::string& label, const std::string& script) override;
  bool read_cookies(const std::string& label, std::function<void(std::vector<shell::Cookie>)> done) override;
  void with_native_view(const std::string& label, std::function<void(void* view)> fn) override;
  std::optional<shell::Frame> window_frame(const std::string& label) override;
  std::optional<shell::Size> window_inner_size(const std::string& label) override;
  std::optional<shell::Monitor> window_monitor(const std::string& label) override;
  void set_min_size(const std::string& label, shell::Size logical) override;
  void set_size(const std::string& label, shell::Size size, bool physical) override;
  void move_window(const std::string& label, int x, int y) override;
  void set_keep_above(const std::string& label, bool on) override;
  void set_all_workspaces(const std::string& label, bool on) override;
  void unminimize(const std::string& label) override;
  std::optional<shell::Monitor> primary_monitor() override;
  result<void> create_tray(const shell::TrayOptions& options) override;
  bool has_tray(const std::string& id) override;
  result<void> set_tray_menu(const std::string& id, const std::vector<shell::MenuItem>& items) override;
  void set_tray_title(const std::string& id, const std::string& title) override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void write_clipboard(std::string text) override;
  void read_clipboard(std::function<void(std::optional<std::string>)> done) override;
  void request_exit(std::optional<int> code) override;

  // Adds a window as if it had been opened.
  void add_window(const std::string& label);
  // Runs the posted functions (and those they post) in order.
  void run_posted();
  // Runs the delayed functions, in order.
  void run_delayed();

  // What the core asked for.
  std::vector<shell::Submenu> menus;
  std::vector<bool> dock;
  std::map<std::string, shell::WindowOptions> windows;  // open windows by label
  std::vector<std::string> opened;                      // labels, in the order opened
  std::vector<std::string> shown;
  std::vector<std::string> closed;
  std::vector<std::string> destroyed;
  std::vector<std::pair<std::string, std::string>> navigations;
  std::vector<Eval> evals;  // scripts that reached an open window
  // A copy of evals, safe while other threads evaluate.
  std::vector<Eval> evals_now();
  // Labels whose native view was asked for; the function gets no view (null).
  std::vector<std::string> native_view_uses;
  std::vector<std::optional<int>> exit_requests;
  std::optional<std::string> clipboard;
  // A clipboard that refuses new text: writes leave it as it was.
  std::atomic<bool> clipboard_refuses{false};
  std::atomic<bool> destroy_events{false};

  // Cookie reads by label: answered at once with these when set, else kept
  // in pending_cookie_reads for the test to answer (or never answer).
  std::map<std::string, std::vector<shell::Cookie>> cookies;
  std::vector<std::function<void(std::vector<shell::Cookie>)>> pending_cookie_reads;

  // Window geometry: the frames and monitors the reads answer (by label),
  // and every geometry request as text ("size 380x260 logical", "move 1 2",
  // "min 200x180", "above on", "workspaces off", "unminimize"), in order.
  // A size or move request changes the window's frame.
  std::map<std::string, shell::Frame> frames;
  std::map<std::string, shell::Monitor> monitors;
  // What a window manager's frame adds to the inner size (by label): a size
  // request sets the inner size, and the frame grows by these.
  std::map<std::string, shell::Size> decorations;
  std::vector<std::string> window_ops;
  std::vector<std::string> ops_of(const std::string& label);

  // The status-area items by id, and what they show; a failure to answer
  // when the item is made or its menu is set (set before the call).
  std::map<std::string, shell::TrayOptions> trays;
  std::map<std::string, std::vector<shell::MenuItem>> tray_menus;
  std::map<std::string, std::vector<std::string>> tray_titles;  // every title set, in order
  std::optional<std::string> tray_failure;
  std::optional<std::string> tray_menu_failure;
  std::vector<shell::MenuItem> tray_menu_now(const std::string& id);
  std::vector<std::string> tray_titles_now(const std::string& id);
  // What primary_monitor answers.
  std::optional<shell::Monitor> primary;

  std::vector<std::function<void()>> posted;
  std::vector<Delayed> delayed;

 private:
  std::mutex m_mutex;  // evals and posted may come from other threads
};

}  // namespace zelt::testing
