// A small X client on a connection and a thread of its own that plays the
// application the user works in: its window becomes the active one, it can
// own the PRIMARY selection (text selected in it) and the clipboard, and it
// answers Ctrl+C by putting a text of its choice on the clipboard. It also
// reads selections as any other client would.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelt::testing {

class FrontApp {
 public:
  // A window of the class (instance and class name of WM_CLASS) whose
  // process is `pid`; `copy_key` is the key code of C on this display.
  FrontApp(const std::string& instance, const std::string& class_name, uint32_t pid, uint8_t copy_key);
  ~FrontApp();
  FrontApp(const FrontApp&) = delete;
  FrontApp& operator=(const FrontApp&) = delete;

  bool connected() const { return m_connection != nullptr; }
  xcb_window_t window() const { return m_window; }

  // Asks the window manager to make the window the active one.
  void ask_to_activate();
  // The window that the root's _NET_ACTIVE_WINDOW names.
  xcb_window_t active_window();

  // Owns the selection ("PRIMARY", "CLIPBOARD") with the text.
  void own(const std::string& selection, const std::string& text);
  // What Ctrl+C puts on the clipboard; nothing: Ctrl+C changes nothing.
  void copies(std::optional<std::string> text);
  int copy_presses() const { return m_copy_presses.load(); }
  // The selection's owner window (none: 0).
  xcb_window_t owner(const std::string& selection);

  // Asks the selection's owner for its text; the answer arrives later
  // (another client of this process may have to answer it first).
  void request(const std::string& selection);
  // The answer to the latest request once it came: the text, or none when
  // the owner refused.
  std::optional<std::optional<std::string>> answer();

 private:
  xcb_atom_t atom(const std::string& name);
  void run();
  void serve(const xcb_selection_request_event_t& request);
  void take(const std::string& selection, const std::string& text);

  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_window = 0;
  xcb_window_t m_root = 0;
  uint8_t m_copy_key = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_copy_presses{0};

  std::mutex m_mutex;
  std::map<xcb_atom_t, std::string> m_owned;  // selection → text
  std::optional<std::string> m_copy;
  std::optional<std::optional<std::string>> m_answer;
  std::map<std::string, xcb_atom_t> m_atoms;
};

}  // namespace zelt::testing
