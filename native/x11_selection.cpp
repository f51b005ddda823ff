#include "x11_selection.hpp"

#include "base/text.hpp"
#include "x11_replies.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>

#include <cstdlib>
#include <utility>

namespace kimur::x11 {
namespace {

// Replies on this connection of its own: an error comes back in the event
// queue, where it is passed over, and the reply is null.
template <class T>
Owned<T> reply_of(T* reply) {
  return Owned<T>(reply, &std::free);
}

xcb_atom_t intern(xcb_connection_t* connection, const std::string& name) {
  const auto reply = reply_of(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// STRING is ISO 8859-1: each byte is the code point of its character.
std::string utf8_of_latin1(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<SelectionText> SelectionText::read(const std::string& selection, Done done, TextLimits limits) {
  std::unique_ptr<SelectionText> reader(new SelectionText(selection, std::move(done), limits));
  reader->start();
  return reader;
}

SelectionText::SelectionText(std::string selection, Done done, TextLimits limits)
    : m_selection(std::move(selection)), m_done(std::move(done)), m_limits(limits) {}

SelectionText::~SelectionText() {
  for (guint* source : {&m_watch, &m_timer, &m_idle}) {
    if (*source) g_source_remove(std::exchange(*source, 0));
  }
  // The connection's end takes the window and its property with it, which
  // also ends a transfer in pieces that the owner has under way.
  if (m_connection) xcb_disconnect(std::exchange(m_connection, nullptr));
}

void SelectionText::start() {
  GdkDisplay* display = gdk_display_get_default();
  m_connection = xcb_connect(display ? gdk_display_get_name(display) : nullptr, nullptr);
  if (xcb_connection_has_error(m_connection)) {
    finish(zelt::fail("нет связи с X-сервером"));
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  m_selection_atom = intern(m_connection, m_selection);
  m_property = intern(m_connection, "KIMUR_SELECTION_TEXT");
  m_incr = intern(m_connection, "INCR");
  // UTF-8 first; STRING, the oldest form, is Latin-1.
  m_forms = {{intern(m_connection, "UTF8_STRING"), false},
             {intern(m_connection, "text/plain;charset=utf-8"), false},
             {XCB_ATOM_STRING, true}};
  m_window = xcb_generate_id(m_connection);
  // The owner writes the text into a property of this window; a transfer in
  // pieces is driven by the property's changes.
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  m_watch = g_unix_fd_add(xcb_get_file_descriptor(m_connection), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          &SelectionText::on_readable, this);
  m_timer = g_timeout_add(static_cast<guint>(m_limits.time.count()), &SelectionText::on_time_up, this);
  ask_next();
}

void SelectionText::ask_next() {
  if (m_forms.empty()) {
    finish(zelt::outcome::success(std::optional<std::string>()));  // no owner, or no text form
    return;
  }
  const auto [target, latin1] = m_forms.front();
  m_forms.erase(m_forms.begin());
  m_latin1 = latin1;
  m_in_pieces = false;
  m_text.clear();
  xcb_convert_selection(m_connection, m_window, m_selection_atom, target, m_property, XCB_CURRENT_TIME);
  xcb_flush(m_connection);
}

void SelectionText::on_notify(const xcb_selection_notify_event_t& notify) {
  if (notify.requestor != m_window || notify.selection != m_selection_atom || m_in_pieces) return;
  if (notify.property == XCB_ATOM_NONE) {
    ask_next();  // refused in this form
    return;
  }
  // Reading deletes the property, which is also how a transfer in pieces
  // asks for its first piece.
  const uint32_t words = static_cast<uint32_t>(m_limits.bytes / 4 + 1);
  const auto reply = reply_of(xcb_get_property_reply(
      m_connection,
      xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
  if (!reply) {
    fail_with("ответ владельца не прочитан");
    return;
  }
  if (reply->type == m_incr) {
    // Its value is a lower bound of the text's size.
    if (reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
        *static_cast<const uint32_t*>(xcb_get_property_value(reply.get())) > m_limits.bytes) {
      fail_with("текст длиннее " + std::to_string(m_limits.bytes) + " байт");
      return;
    }
    m_in_pieces = true;
    xcb_flush(m_connection);
    return;
  }
  if (reply->type == XCB_ATOM_NONE || reply->format != 8) {
    ask_next();  // nothing written, or not text
    return;
  }
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  if (reply->bytes_after > 0 || length > m_limits.bytes) {
    fail_with("текст длиннее " + std::to_string(m_limits.bytes) + " байт");
    return;
  }
  m_text.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
  deliver();
}

void SelectionText::on_piece() {
  const std::size_t room = m_limits.bytes - m_text.size();
  const auto reply = reply_of(xcb_get_property_reply(
      m_connection,
      xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       static_cast<uint32_t>(room / 4 + 1)),
      nullptr));
  if (!reply) {
    fail_with("ответ владельца не прочитан");
    return;
  }
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  if (length == 0) {
    // An empty piece ends the transfer.
    deliver();
    return;
  }
  if (reply->bytes_after > 0 || length > room) {
    fail_with("текст длиннее " + std::to_string(m_limits.bytes) + " байт");
    return;
  }
  // The deletion by this read asks for the next piece.
  m_text.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
  xcb_flush(m_connection);
}

void SelectionText::deliver() {
  std::optional<std::string> text(m_latin1 ? utf8_of_latin1(m_text) : zelt::text::lossy_utf8(m_text));
  finish(zelt::outcome::success(std::move(text)));
}

void SelectionText::fail_with(const std::string& why) { finish(zelt::fail("«" + m_selection + "»: " + why)); }

void SelectionText::finish(TextAnswer answer) {
  if (m_answer) return;
  m_answer = std::move(answer);
  for (guint* source : {&m_watch, &m_timer}) {
    if (*source) g_source_remove(std::exchange(*source, 0));
  }
  if (m_connection) xcb_disconnect(std::exchange(m_connection, nullptr));
  // The answer goes out from the main loop, so that `done` may destroy the
  // reader and is never called from inside `read`.
  m_idle = g_idle_add(&SelectionText::on_answer, this);
}

gboolean SelectionText::on_answer(gpointer data) {
  auto* self = static_cast<SelectionText*>(data);
  self->m_idle = 0;
  Done done = std::move(self->m_done);
  TextAnswer answer = std::move(*self->m_answer);
  if (done) done(std::move(answer));  // may destroy the reader: nothing touches it after this
  return G_SOURCE_REMOVE;
}

gboolean SelectionText::on_readable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<SelectionText*>(data);
  // Events read along with replies wait in the connection's queue, so the
  // queue is emptied each time.
  while (self->m_connection) {
    const Owned<xcb_generic_event_t> event(xcb_poll_for_event(self->m_connection), &std::free);
    if (!event) {
      if (xcb_connection_has_error(self->m_connection)) self->finish(zelt::fail("связь с X-сервером оборвалась"));
      break;
    }
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_NOTIFY) {
      self->on_notify(*reinterpret_cast<const xcb_selection_notify_event_t*>(event.get()));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (self->m_in_pieces && change->window == self->m_window && change->atom == self->m_property &&
          change->state == XCB_PROPERTY_NEW_VALUE) {
        self->on_piece();
      }
    }
  }
  if (self->m_watch) return G_SOURCE_CONTINUE;
  return G_SOURCE_REMOVE;
}

gboolean SelectionText::on_time_up(gpointer data) {
  auto* self = static_cast<SelectionText*>(data);
  self->m_timer = 0;
  self->fail_with("владелец не ответил за " + std::to_string(self->m_limits.time.count()) + " мс");
  return G_SOURCE_REMOVE;
}

}  // namespace kimur::x11
