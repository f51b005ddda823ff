/*
 * Plays another X11 program with one window: it owns selections, answers requests for them and
 * reacts to a copy keystroke. The constructor maps the window and starts a thread in run(), which
 * handles the events, while the test's calls send requests over the same connection and share
 * texts and settings with the thread under m_mutex. A selection request passes through serve,
 * which may hold or ignore it, to answer_request, which replies at once or opens a transfer that
 * next_piece advances as the requestor deletes the property. Keeping the clipboard takes two
 * events, handled by store and stored. Transfers and the pending store are used by the event
 * thread alone, without the lock.
 */
#include "support/front_app.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace zelt::testing {

FrontApp::FrontApp(const std::string& instance, const std::string& class_name, uint32_t pid, uint8_t copy_key)
    : m_copy_key(copy_key) {
  // xcb_connect takes the display from the environment here and returns an object even on failure,
  // which must still be disconnected. The null pointer left afterwards tells the destructor that
  // there is no thread or window to end.
  m_connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(m_connection)) {
    xcb_disconnect(m_connection);
    m_connection = nullptr;
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  m_root = screen->root;
  m_window = xcb_generate_id(m_connection);
  // The values must follow the order of the mask bits: background pixel first, then event mask.
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, 300, 200, 400, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  // WM_CLASS holds two strings, instance then class, each ended by a null byte: "ed" and "Ed" make
  // 6 bytes.
  std::string wm_class = instance;
  wm_class.push_back('\0');
  wm_class += class_name;
  wm_class.push_back('\0');
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  // The length passed below is in bytes, not letters: these 7 Cyrillic letters take 14 bytes in
  // UTF-8.
  const std::string title = "Заметки";
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
  xcb_map_window(m_connection, m_window);
  xcb_flush(m_connection);
  // Started last, because run() uses the connection and the window set up above.
  m_thread = std::thread([this] { run(); });
}

FrontApp::~FrontApp() {
  if (!m_connection) return;
  // run() notices the flag after at most one 20 ms wait. The join comes before the disconnect so
  // that the thread never uses a closed connection.
  m_stop = true;
  m_thread.join();
  xcb_destroy_window(m_connection, m_window);
  xcb_disconnect(m_connection);
}

// Looks the name up in the cache, then asks the server without holding the lock. Two threads may
// ask for the same name at once, which does no harm since the server gives both the same atom. As
// this takes m_mutex itself, callers look atoms up before they lock.
xcb_atom_t FrontApp::atom(const std::string& name) {
  {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_atoms.find(name); it != m_atoms.end()) return it->second;
  }
  const auto cookie = xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.c_str());
  auto* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  std::lock_guard lock(m_mutex);
  m_atoms[name] = value;
  return value;
}

void FrontApp::ask_to_activate() {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = m_window;
  event.type = atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // from a pager: the window manager does as asked
  event.data.data32[1] = XCB_CURRENT_TIME;
  // The message names this window but goes to the root with the substructure masks, which is where
  // a window manager listens for such requests.
  xcb_send_event(m_connection, 0, m_root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(m_connection);
}

xcb_window_t FrontApp::active_window() {
  auto* reply = xcb_get_property_reply(
      m_connection, xcb_get_property(m_connection, 0, m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  xcb_window_t window = 0;
  // Exactly one 4-byte window id is expected; a missing property or a failed request leaves the
  // result 0.
  if (reply && xcb_get_property_value_length(reply) == 4) {
    std::memcpy(&window, xcb_get_property_value(reply), 4);
  }
  std::free(reply);
  return window;
}

// Stores the text before claiming the selection, so that a request arriving right after the claim
// already finds it. Called from the test's side and from the event thread.
void FrontApp::take(const std::string& selection, const std::string& text) {
  const xcb_atom_t name = atom(selection);
  {
    std::lock_guard lock(m_mutex);
    m_owned[name] = text;
  }
  xcb_set_selection_owner(m_connection, m_window, name, XCB_CURRENT_TIME);
  xcb_flush(m_connection);
}

void FrontApp::own(const std::string& selection, const std::string& text) { take(selection, text); }

void FrontApp::copies(std::optional<std::string> text) {
  std::lock_guard lock(m_mutex);
  m_copy = std::move(text);
}

xcb_window_t FrontApp::owner(const std::string& selection) {
  auto* reply =
      xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, atom(selection)), nullptr);
  const xcb_window_t window = reply ? reply->owner : 0;
  std::free(reply);
  return window;
}

// Only sends the request; the result arrives as an event in run(). The old answer is dropped
// first, so that answer() cannot return it for the new request.
void FrontApp::request(const std::string& selection) {
  {
    std::lock_guard lock(m_mutex);
    m_answer.reset();
  }
  xcb_convert_selection(m_connection, m_window, atom(selection), atom("UTF8_STRING"), atom("KIMUR_ANSWER"),
                        XCB_CURRENT_TIME);
  xcb_flush(m_connection);
}

// The outer optional is empty until an answer has come; the inner one is empty when the owner
// refused. An empty string inside both means that the owner handed over empty text.
std::optional<std::optional<std::string>> FrontApp::answer() {
  std::lock_guard lock(m_mutex);
  return m_answer;
}

// The manner is kept for each selection, but the piece size is shared by them all. A transfer
// copies the size when it starts, so a later call does not change one under way.
void FrontApp::hand_over(const std::string& selection, Handover how, std::size_t piece) {
  const xcb_atom_t name = atom(selection);
  std::lock_guard lock(m_mutex);
  m_handover[name] = how;
  m_piece = piece;
}

void FrontApp::release_held() {
  std::lock_guard lock(m_mutex);
  // Only a flag: run() answers the held requests in its next pass, because transfers belong to the
  // event thread.
  m_release = true;
}

void FrontApp::offer_extra_targets(int count) {
  // All requests are sent before the first reply is awaited, so many names cost about one round
  // trip instead of one each.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (int i = 0; i < count; ++i) {
    const std::string name = "application/x-kimur-extra-" + std::to_string(i);
    cookies.push_back(xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.c_str()));
  }
  std::vector<xcb_atom_t> extra;
  for (const auto& cookie : cookies) {
    auto* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
    if (reply) extra.push_back(reply->atom);
    std::free(reply);
  }
  std::lock_guard lock(m_mutex);
  m_extra = std::move(extra);
}

std::vector<std::string> FrontApp::asked(const std::string& selection) {
  std::vector<xcb_atom_t> targets;
  {
    const xcb_atom_t name = atom(selection);
    std::lock_guard lock(m_mutex);
    // Copied out so that the lock isn't held during the round trips below, one for each target.
    // Order and repeats are kept.
    targets = m_asked[name];
  }
  std::vector<std::string> names;
  for (const xcb_atom_t target : targets) {
    auto* reply = xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, target), nullptr);
    names.push_back(reply ? std::string(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)))
                          : std::string());
    std::free(reply);
  }
  return names;
}

void FrontApp::keep_clipboard() {
  {
    std::lock_guard lock(m_mutex);
    // Set before the selection is taken, so that serve already treats the first request as one to
    // a keeper.
    m_keeper = true;
  }
  take("CLIPBOARD_MANAGER", "");
}

// Tries the grabs that are asked for and answers true only if each succeeded, which includes
// asking for none. A failed pointer grab does not undo a keyboard grab; release_input lets go of
// both.
bool FrontApp::grab_input(bool keyboard, bool pointer) {
  bool held = true;
  if (keyboard) {
    auto* reply = xcb_grab_keyboard_reply(
        m_connection,
        xcb_grab_keyboard(m_connection, 1, m_window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    held = held && reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
  }
  if (pointer) {
    auto* reply = xcb_grab_pointer_reply(
        m_connection,
        xcb_grab_pointer(m_connection, 1, m_window, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                         XCB_CURRENT_TIME),
        nullptr);
    held = held && reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
  }
  return held;
}

void FrontApp::release_input() {
  xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
  xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
  // A round trip: the server has let go once it answers.
  std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void FrontApp::serve(const xcb_selection_request_event_t& request) {
  Handover how = Handover::Whole;
  bool keeper = false;
  {
    std::lock_guard lock(m_mutex);
    // Noted before the manner is looked at, so asked() also lists requests that are held or never
    // answered.
    m_asked[request.selection].push_back(request.target);
    if (const auto it = m_handover.find(request.selection); it != m_handover.end()) how = it->second;
    keeper = m_keeper;
  }
  if (keeper && request.selection == atom("CLIPBOARD_MANAGER")) {
    store(request);
    return;
  }
  if (how == Handover::Never) return;
  if (how == Handover::Held) {
    std::lock_guard lock(m_mutex);
    // Only the request is kept. Its text is looked up on release, so the requestor gets what is
    // owned then, or a refusal if the selection was lost meanwhile.
    m_held.push_back(request);
    return;
  }
  answer_request(request);
}

void FrontApp::answer_request(const xcb_selection_request_event_t& request) {
  std::optional<std::string> text;
  std::vector<xcb_atom_t> extra;
  Handover how = Handover::Whole;
  std::size_t piece = 0;
  {
    // Everything needed is copied under the lock; the atom lookups below take the same lock and
    // must come after it.
    std::lock_guard lock(m_mutex);
    if (const auto it = m_owned.find(request.selection); it != m_owned.end()) text = it->second;
    if (const auto it = m_handover.find(request.selection); it != m_handover.end()) how = it->second;
    extra = m_extra;
    piece = m_piece;
  }
  // Old-style requestors may name no property; the convention is then to use the target atom as
  // the property. notify applies the same rule, so both name the same place.
  const xcb_atom_t property = request.property == xcb_atom_t(XCB_ATOM_NONE) ? request.target : request.property;
  const bool text_target = request.target == atom("UTF8_STRING") ||
                           std::find(extra.begin(), extra.end(), request.target) != extra.end();
  // The list of targets goes out whole even when the text is handed over in pieces. Two extra
  // targets make a list of four atoms.
  if (text && request.target == atom("TARGETS")) {
    std::vector<xcb_atom_t> targets = {atom("TARGETS"), atom("UTF8_STRING")};
    targets.insert(targets.end(), extra.begin(), extra.end());
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        uint32_t(targets.size()), targets.data());
    notify(request, true);
  } else if (text && text_target && (how == Handover::Pieces || how == Handover::EndlessPieces)) {
    // INCR: the size first; each piece once the requestor has deleted the
    // property, an empty piece last.
    const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    // Without this the server would not report the deletions on the requestor's window that drive
    // next_piece. It precedes the first write so that no deletion is missed. Event masks are kept
    // for each client, so another program's own mask is unaffected.
    xcb_change_window_attributes(m_connection, request.requestor, XCB_CW_EVENT_MASK, values);
    const uint32_t size = uint32_t(text->size());
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atom("INCR"), 32, 1, &size);
    m_transfers.push_back(Transfer{request.requestor, property, *text, 0, piece, how == Handover::EndlessPieces});
    notify(request, true);
  } else if (text && text_target) {
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atom("UTF8_STRING"), 8,
                        uint32_t(text->size()), text->data());
    notify(request, true);
  } else {
    notify(request, false);
  }
}

void FrontApp::notify(const xcb_selection_request_event_t& request, bool served) {
  const xcb_atom_t property = request.property == xcb_atom_t(XCB_ATOM_NONE) ? request.target : request.property;
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  // A notification without a property is how the protocol says that the request was refused.
  notify.property = served ? property : xcb_atom_t(XCB_ATOM_NONE);
  xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(m_connection);
}

void FrontApp::next_piece(xcb_window_t window, xcb_atom_t property) {
  const auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                               [&](const Transfer& t) { return t.requestor == window && t.property == property; });
  if (it == m_transfers.end()) return;
  Transfer& t = *it;
  std::string piece;
  // An endless transfer repeats the first piece and never advances. Otherwise 10 bytes in pieces
  // of 4 go out as 4, 4, 2 and then 0; substr at the very end of the text gives that empty piece.
  if (t.endless) {
    piece = t.text.substr(0, t.piece);
  } else {
    piece = t.text.substr(t.sent, t.piece);
    t.sent += piece.size();
  }
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, property, atom("UTF8_STRING"), 8,
                      uint32_t(piece.size()), piece.data());
  // The empty piece has been written by now: it is the requestor's sign of the end, so the
  // transfer is dropped only after it.
  if (piece.empty()) m_transfers.erase(it);
  xcb_flush(m_connection);
}

// Asked to store the clipboard (SAVE_TARGETS): reads its text first.
void FrontApp::store(const xcb_selection_request_event_t& request) {
  // m_storing has room for one request, so a second store is refused while the first awaits the
  // clipboard's text.
  if (request.target != atom("SAVE_TARGETS") || m_storing) {
    notify(request, false);
    return;
  }
  m_storing = request;
  xcb_convert_selection(m_connection, m_window, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("KIMUR_KEPT"),
                        request.time);
  xcb_flush(m_connection);
}

// The clipboard's text came: it is kept by owning the clipboard with it,
// and the program that asked is told the store is done.
void FrontApp::stored(const xcb_selection_notify_event_t& answer) {
  // Needs a store under way, which run() checks. Emptying m_storing at once lets the next store
  // begin.
  const auto request = *std::exchange(m_storing, std::nullopt);
  std::optional<std::string> text;
  if (answer.property != XCB_ATOM_NONE) text = read_property(answer.property);
  if (text) {
    // The clipboard is claimed before the notification below, since the program that asked may
    // exit as soon as it hears of success.
    take("CLIPBOARD", *text);
    ++m_stores;
  }
  notify(request, text.has_value());
}

std::optional<std::string> FrontApp::read_property(xcb_atom_t property) {
  // The 1 after the connection deletes the property once it has been read to its end, which tells
  // its writer that it was taken. The length counts 4-byte units, so up to 262144 bytes are read.
  auto* reply = xcb_get_property_reply(
      m_connection, xcb_get_property(m_connection, 1, m_window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
      nullptr);
  std::optional<std::string> text;
  if (reply) {
    text = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                       size_t(xcb_get_property_value_length(reply)));
  }
  std::free(reply);
  return text;
}

void FrontApp::run() {
  pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
  while (!m_stop) {
    // Moved out under the lock and answered after it, because answer_request locks again.
    std::vector<xcb_selection_request_event_t> released;
    {
      std::lock_guard lock(m_mutex);
      if (m_release) {
        released = std::exchange(m_held, {});
        m_release = false;
      }
    }
    for (const auto& request : released) answer_request(request);
    xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
    // With nothing queued, the thread sleeps until data arrives or 20 ms pass, so that it still
    // notices m_stop and m_release on a quiet connection. A broken connection ends it.
    if (!event) {
      if (xcb_connection_has_error(m_connection)) return;
      ::poll(&fd, 1, 20);
      continue;
    }
    // The top bit marks events sent by another client, as selection notifications are; masking it
    // lets them match their case.
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        std::lock_guard lock(m_mutex);
        // Another owner has taken the selection: with the text forgotten, requests still held for
        // it are refused on release.
        m_owned.erase(clear->selection);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Only deletions matter; the writes made by the transfers themselves are reported too.
        // Deletions on this program's own window normally match no transfer and are ignored.
        if (change->state == XCB_PROPERTY_DELETE) next_piece(change->window, change->atom);
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Compares the key code and accepts other modifiers beside Control. The press is counted
        // even when there is nothing to copy.
        if (key->detail == m_copy_key && (key->state & XCB_MOD_MASK_CONTROL)) {
          ++m_copy_presses;
          std::optional<std::string> copy;
          {
            std::lock_guard lock(m_mutex);
            copy = m_copy;
          }
          if (copy) take("CLIPBOARD", *copy);
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        // While a store is under way, the clipboard's answer is the store's.
        if (m_storing && notify->selection == atom("CLIPBOARD")) {
          stored(*notify);
          break;
        }
        std::optional<std::string> text;
        // A refusal leaves the text empty, yet m_answer is still set, so answer() can tell it from
        // no answer.
        if (notify->property != XCB_ATOM_NONE) text = read_property(notify->property);
        std::lock_guard lock(m_mutex);
        m_answer = text;
        break;
      }
      default:
        break;
    }
    std::free(event);
  }
}

}  // namespace zelt::testing
