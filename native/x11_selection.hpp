// The text of an X selection ("PRIMARY", "CLIPBOARD"), read on an X
// connection of its own while the main loop turns. The owner of a selection
// is another program that may answer slowly, never, or with more than anyone
// copies: the read asks only for the text forms, keeps at most a bounded
// number of bytes and gives up after a time limit, so neither the memory nor
// the wait depends on the owner.
#pragma once

#include "base/result.hpp"

#include <glib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kimur::x11 {

struct TextLimits {
  std::size_t bytes = std::size_t(8) << 20;  // of text kept at most
  std::chrono::milliseconds time{2000};      // for the whole read
};

// The text (UTF-8), nothing when the selection has no owner or no text form,
// or why the text could not be read.
using TextAnswer = zelt::result<std::optional<std::string>>;

class SelectionText {
 public:
  using Done = std::function<void(TextAnswer)>;

  // Starts reading the selection of the default display; `done` is called
  // once, later, on the main loop, unless the read is destroyed before.
  static std::unique_ptr<SelectionText> read(const std::string& selection, Done done, TextLimits limits = {});
  ~SelectionText();
  SelectionText(const SelectionText&) = delete;
  SelectionText& operator=(const SelectionText&) = delete;

 private:
  SelectionText(std::string selection, Done done, TextLimits limits);
  void start();
  void ask_next();
  void on_notify(const xcb_selection_notify_event_t& notify);
  void on_piece();
  // Ends the read with the text received.
  void deliver();
  // Ends the read: the connection and its sources go, and the answer waits
  // for the main loop to hand it to `done`.
  void finish(TextAnswer answer);
  void fail_with(const std::string& why);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_time_up(gpointer self);
  static gboolean on_answer(gpointer self);

  std::string m_selection;
  Done m_done;
  TextLimits m_limits;
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_window = 0;
  xcb_atom_t m_selection_atom = 0;
  xcb_atom_t m_property = 0;
  xcb_atom_t m_incr = 0;
  // The text forms still to ask for, best first, and the one asked now.
  std::vector<std::pair<xcb_atom_t, bool>> m_forms;  // (target, Latin-1)
  bool m_latin1 = false;
  bool m_in_pieces = false;  // the owner sends the text in pieces (INCR)
  std::string m_text;
  std::optional<TextAnswer> m_answer;
  guint m_watch = 0;
  guint m_timer = 0;
  guint m_idle = 0;
};

}  // namespace kimur::x11
