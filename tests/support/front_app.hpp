// A small X client on a connection and a thread of its own that plays the
// application the user works in: its window becomes the active one, it can
// own the PRIMARY selection (text selected in it) and the clipboard, and it
// answers Ctrl+C by putting a text of its choice on the clipboard. It also
// reads selections as any other client would. For the tests of what others
// do to a program, it can hand its selections over badly (slowly, in endless
// pieces, never), hold the keyboard and the pointer, and keep the clipboard
// as the desktop's clipboard manager does.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  // How a selection's text goes to those who ask for it: whole in one
  // property; in pieces of `piece` bytes (the INCR protocol), which end or
  // go on for ever; never (requests stay unanswered); or held back until
  // `release_held`.
  enum class Handover { Whole, Pieces, EndlessPieces, Never, Held };
  void hand_over(const std::string& selection, Handover how, std::size_t piece = 4096);
  void release_held();
  // Lists this many targets of other kinds besides the text, serving each
  // with the text.
  void offer_extra_targets(int count);
  // The targets asked of the selection so far, by name, in order.
  std::vector<std::string> asked(const std::string& selection);

  // Becomes the desktop's clipboard manager: asked to store the clipboard,
  // it reads the clipboard's text and owns the clipboard with it.
  void keep_clipboard();
  int stores() const { return m_stores.load(); }

  // Holds the keyboard or the pointer, as a program with a menu open does;
  // false when the server refuses. Let go with release_input.
  bool grab_input(bool keyboard, bool pointer);
  void release_input();

 private:
  // A transfer in pieces under way: the next piece goes when the requestor
  // deletes the property.
  struct Transfer {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    std::string text;
    std::size_t sent = 0;
    std::size_t piece = 0;
    bool endless = false;
  };

  xcb_atom_t atom(const std::string& name);
  void run();
  void serve(const xcb_selection_request_event_t& request);
  void answer_request(const xcb_selection_request_event_t& request);
  void notify(const xcb_selection_request_event_t& request, bool served);
  void next_piece(xcb_window_t window, xcb_atom_t property);
  void store(const xcb_selection_request_event_t& request);
  void stored(const xcb_selection_notify_event_t& notify);
  std::optional<std::string> read_property(xcb_atom_t property);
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
  std::map<xcb_atom_t, Handover> m_handover;  // selection → how
  std::size_t m_piece = 4096;
  std::vector<xcb_selection_request_event_t> m_held;
  bool m_release = false;
  std::vector<xcb_atom_t> m_extra;
  std::map<xcb_atom_t, std::vector<xcb_atom_t>> m_asked;  // selection → targets
  bool m_keeper = false;

  // The thread's own.
  std::vector<Transfer> m_transfers;
  std::optional<xcb_selection_request_event_t> m_storing;
  std::atomic<int> m_stores{0};
};

}  // namespace zelt::testing
