#include "support/front_app.hpp"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelt::testing {

FrontApp::FrontApp(const std::string& instance, const std::string& class_name, uint32_t pid, uint8_t copy_key)
    : m_copy_key(copy_key) {
  m_connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(m_connection)) {
    xcb_disconnect(m_connection);
    m_connection = nullptr;
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  m_root = screen->root;
  m_window = xcb_generate_id(m_connection);
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, 300, 200, 400, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  std::string wm_class = instance;
  wm_class.push_back('\0');
  wm_class += class_name;
  wm_class.push_back('\0');
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  const std::string title = "Заметки";
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
  xcb_map_window(m_connection, m_window);
  xcb_flush(m_connection);
  m_thread = std::thread([this] { run(); });
}

FrontApp::~FrontApp() {
  if (!m_connection) return;
  m_stop = true;
  m_thread.join();
  xcb_destroy_window(m_connection, m_window);
  xcb_disconnect(m_connection);
}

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
  if (reply && xcb_get_property_value_length(reply) == 4) {
    std::memcpy(&window, xcb_get_property_value(reply), 4);
  }
  std::free(reply);
  return window;
}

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

void FrontApp::request(const std::string& selection) {
  {
    std::lock_guard lock(m_mutex);
    m_answer.reset();
  }
  xcb_convert_selection(m_connection, m_window, atom(selection), atom("UTF8_STRING"), atom("KIMUR_ANSWER"),
                        XCB_CURRENT_TIME);
  xcb_flush(m_connection);
}

std::optional<std::optional<std::string>> FrontApp::answer() {
  std::lock_guard lock(m_mutex);
  return m_answer;
}

void FrontApp::serve(const xcb_selection_request_event_t& request) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_owned.find(request.selection); it != m_owned.end()) text = it->second;
  }
  const xcb_atom_t property = request.property == xcb_atom_t(XCB_ATOM_NONE) ? request.target : request.property;
  bool served = false;
  if (text && request.target == atom("TARGETS")) {
    const xcb_atom_t targets[] = {atom("TARGETS"), atom("UTF8_STRING")};
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                        targets);
    served = true;
  } else if (text && request.target == atom("UTF8_STRING")) {
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atom("UTF8_STRING"), 8,
                        uint32_t(text->size()), text->data());
    served = true;
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = served ? property : xcb_atom_t(XCB_ATOM_NONE);
  xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(m_connection);
}

void FrontApp::run() {
  pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
  while (!m_stop) {
    xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
    if (!event) {
      if (xcb_connection_has_error(m_connection)) return;
      ::poll(&fd, 1, 20);
      continue;
    }
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        std::lock_guard lock(m_mutex);
        m_owned.erase(clear->selection);
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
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
        std::optional<std::string> text;
        if (notify->property != XCB_ATOM_NONE) {
          auto* reply = xcb_get_property_reply(
              m_connection,
              xcb_get_property(m_connection, 1, m_window, notify->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
              nullptr);
          if (reply) {
            text = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                               size_t(xcb_get_property_value_length(reply)));
          }
          std::free(reply);
        }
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
