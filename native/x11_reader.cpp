/*
 * Captures windows and screen regions of one display, and can leave chosen windows out of a screen
 * picture by rebuilding what lies beneath them. Pixels reach the caller's picture through read,
 * which uses a shared memory segment where possible and plain image requests otherwise. Window
 * contents are reached by redirecting the window, naming its pixmap, reading that and freeing it.
 * The pixmap id, the segment and the times in m_kept are shared by successive calls, so two calls
 * on one reader must not overlap.
 */
#include "x11_reader.hpp"

#include "x11_replies.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

namespace kimur::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Shared memory reaches only a server on this machine, through a local socket.
bool local_connection(xcb_connection_t* c) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The socket's own family tells: a connection over TCP, even to this machine, is not AF_UNIX and
  // gets plain requests.
  return getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

// A window's outer rectangle (its border included) from its geometry.
Rect outer_rect(const xcb_get_geometry_reply_t& g) {
  // The server gives x and y of the border's outer corner but sizes without the border, so a width
  // of 100 with a border of 2 spans 104.
  return Rect{g.x, g.y, g.width + 2 * g.border_width, g.height + 2 * g.border_width};
}

void fill_black(Picture& picture, const Rect& part) {
  // Nothing is clipped here: the part must lie inside the picture.
  for (int row = part.y; row < part.y + part.height; ++row) {
    std::memset(picture.bgrx.data() + size_t(row) * picture.stride() + size_t(part.x) * 4, 0, size_t(part.width) * 4);
  }
}

}  // namespace

Reader::Reader(Display* display, bool use_shared_memory) : m_display(display) {
  xcb_connection_t* c = connection(display);
  // One id serves every window pixmap in turn, so it must be freed before it is named again.
  m_pixmap = xcb_generate_id(c);
  // Prefetching sends the extension queries together, so the first wait below covers them all; the
  // version queries are batched the same way.
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  if (use_shared_memory) xcb_prefetch_extension_data(c, &xcb_shm_id);
  const auto present = [&](xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    return data && data->present;
  };
  const bool composite = present(&xcb_composite_id);
  const bool fixes = present(&xcb_xfixes_id);
  const bool shm = use_shared_memory && present(&xcb_shm_id);
  // Each extension is told the version this program speaks before its first use.
  xcb_composite_query_version_cookie_t composite_cookie{};
  xcb_xfixes_query_version_cookie_t fixes_cookie{};
  xcb_shm_query_version_cookie_t shm_cookie{};
  if (composite) composite_cookie = xcb_composite_query_version(c, 0, 4);
  if (fixes) fixes_cookie = xcb_xfixes_query_version(c, 4, 0);
  if (shm) shm_cookie = xcb_shm_query_version(c);
  xcb_generic_error_t* error = nullptr;
  if (composite) {
    auto version = owned(xcb_composite_query_version_reply(c, composite_cookie, &error), error);
    // Window pixmaps came with version 0.2.
    m_composite = version && (version->major_version > 0 || version->minor_version >= 2);
  }
  if (fixes) {
    error = nullptr;
    auto version = owned(xcb_xfixes_query_version_reply(c, fixes_cookie, &error), error);
    m_fixes = version && version->major_version >= 1;
  }
  if (shm) {
    error = nullptr;
    auto version = owned(xcb_shm_query_version_reply(c, shm_cookie, &error), error);
    // Segments are passed as file descriptors, which came with version 1.2.
    m_shm_possible = version && (version->major_version > 1 || version->minor_version >= 2) && local_connection(c);
  }
  m_lsb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
}

// Detaching the segment talks to the server, so the display must still be open when the reader
// goes.
Reader::~Reader() { release_shared_memory(); }

bool Reader::redirect(Window window) {
  if (!m_composite) return false;
  xcb_connection_t* c = connection(m_display);
  xcb_generic_error_t* error = nullptr;
  auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_drawable_t(window)), &error), error);
  // The server would keep a picture of the whole window: none past the bounds.
  if (!geometry) return false;
  const Rect outer = outer_rect(*geometry);
  if (!bounded(outer.width, outer.height)) return false;
  // Automatic redirection gives the window storage of its own while the server goes on painting it
  // to the screen, so the user sees no change.
  error = xcb_request_check(
      c, xcb_composite_redirect_window_checked(c, xcb_window_t(window), XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  // Refused access means it is kept off the screen already (by us or by a
  // compositing manager), which is all that is needed.
  const bool kept = !error || error->error_code == XCB_ACCESS;
  std::free(error);
  return kept;
}

bool Reader::window(Window window, Picture& out) {
  if (!m_composite) return false;
  xcb_connection_t* c = connection(m_display);
  const auto named = xcb_composite_name_window_pixmap_checked(c, xcb_window_t(window), m_pixmap);
  const auto window_cookie = xcb_get_geometry(c, xcb_drawable_t(window));
  // The pixmap is measured as well as the window, because the window may be resized after its
  // pixmap was named while the pixmap keeps its size.
  const auto pixmap_cookie = xcb_get_geometry(c, m_pixmap);
  const bool has_pixmap = succeeded(c, named);
  xcb_generic_error_t* e1 = nullptr;
  xcb_generic_error_t* e2 = nullptr;
  // Both replies are collected even when naming failed, so that neither they nor their errors stay
  // queued on the connection.
  auto window_geometry = owned(xcb_get_geometry_reply(c, window_cookie, &e1), e1);
  auto pixmap_geometry = owned(xcb_get_geometry_reply(c, pixmap_cookie, &e2), e2);
  bool done = false;
  if (has_pixmap && window_geometry && pixmap_geometry) {
    // The pixmap holds the border too; the picture is the inside.
    const int border = window_geometry->border_width;
    // With a border of 2, a 104 × 54 pixmap gives a 100 × 50 picture read from (2, 2).
    const Rect inside{border, border, pixmap_geometry->width - 2 * border, pixmap_geometry->height - 2 * border};
    if (bounded(inside.width, inside.height)) {
      out.resize(inside.width, inside.height);
      done = read(m_pixmap, inside, out, 0, 0, false);
    }
  }
  // Freed only if it was named: otherwise the id stands for nothing and the request would just
  // raise an error.
  if (has_pixmap) forget(c, xcb_free_pixmap_checked(c, m_pixmap));
  return done;
}

bool Reader::root(Window root, const Rect& rect, const LeaveOut& leave_out, Picture& out) {
  if (!bounded(rect.width, rect.height)) return false;
  xcb_connection_t* c = connection(m_display);
  xcb_generic_error_t* error = nullptr;
  auto screen = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_drawable_t(root)), &error), error);
  if (!screen) return false;
  const Rect shown = intersect(rect, Rect{0, 0, screen->width, screen->height});
  out.resize(rect.width, rect.height);
  // The caller's picture may hold an earlier frame. It needs clearing only when part of the
  // rectangle is off the screen, as the read overwrites the rest.
  if (shown != rect) std::fill(out.bgrx.begin(), out.bgrx.end(), 0);
  if (shown.empty()) return true;
  if (!read(xcb_drawable_t(root), shown, out, shown.x - rect.x, shown.y - rect.y, false)) return false;
  if (!leave_out) return true;

  // The shown top-level windows on this part of the screen, bottom to top.
  struct Top {
    Window window;
    Rect outer;  // in root coordinates
    bool left_out;
  };
  const std::vector<Window> windows = children(m_display, root);
  std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
  std::vector<xcb_get_geometry_cookie_t> geometry_cookies;
  // All requests are sent before any reply is read, so many windows cost about one round trip; the
  // cookies stay in the order of the windows.
  for (Window w : windows) {
    attribute_cookies.push_back(xcb_get_window_attributes(c, xcb_window_t(w)));
    geometry_cookies.push_back(xcb_get_geometry(c, xcb_drawable_t(w)));
  }
  std::vector<Top> tops;
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* e1 = nullptr;
    xcb_generic_error_t* e2 = nullptr;
    auto attributes = owned(xcb_get_window_attributes_reply(c, attribute_cookies[i], &e1), e1);
    auto geometry = owned(xcb_get_geometry_reply(c, geometry_cookies[i], &e2), e2);
    // Input-only windows have no pixels, and those that are not viewable cover nothing. A window
    // destroyed since the listing lacks a reply and is passed over too.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    const Rect outer = outer_rect(*geometry);
    if (!intersect(outer, shown).empty()) tops.push_back(Top{windows[i], outer, false});
  }
  // Ids of closed windows are forgotten, so a new window that gets the same id is redirected
  // afresh.
  std::erase_if(m_kept, [&](const auto& kept) {
    return std::find(windows.begin(), windows.end(), kept.first) == windows.end();
  });

  const auto now = Clock::now();
  // Every window is asked about before any painting, since the inner loop needs the answer for all
  // of them, whatever their place in the stack.
  for (Top& top : tops) top.left_out = leave_out(top.window);
  for (const Top& hidden : tops) {
    if (!hidden.left_out) continue;
    // Where a left-out window lies, the others are laid again from the
    // bottom up, each from its own contents.
    const Rect hole = intersect(hidden.outer, shown);
    // Blackening removes the left-out window's pixels first, so where no other window lies they do
    // not remain. Holes may overlap: the shared area is blackened and laid again with the same
    // windows.
    fill_black(out, Rect{hole.x - rect.x, hole.y - rect.y, hole.width, hole.height});
    for (const Top& below : tops) {
      const Rect part = intersect(hole, below.outer);
      if (below.left_out || part.empty()) continue;
      // The entry starts at the latest possible time. A successful redirect replaces it with the
      // end of the redraw wait; after a failed one it stays, so the window is left black and not
      // asked again while it is in the list.
      auto [kept, fresh] = m_kept.try_emplace(below.window, Clock::time_point::max());
      if (fresh && redirect(below.window)) kept->second = now + kRedrawTime;
      if (now < kept->second) continue;  // not kept yet, or still redrawing: black for now
      paste_window(below.window, below.outer, part, rect, out);
    }
  }
  return true;
}

void Reader::paste_window(Window window, const Rect& outer, const Rect& part, const Rect& rect, Picture& out) {
  xcb_connection_t* c = connection(m_display);
  if (!succeeded(c, xcb_composite_name_window_pixmap_checked(c, xcb_window_t(window), m_pixmap))) return;
  // The pixmap starts at the outer corner, border included, so root coordinates need only that
  // corner taken away: a part at (300, 200) of a window at (250, 180) is read from (50, 20).
  // Blending lets translucent windows show those laid before them. If the read fails, what was
  // there stays.
  read(m_pixmap, Rect{part.x - outer.x, part.y - outer.y, part.width, part.height}, out, part.x - rect.x,
       part.y - rect.y, true);
  forget(c, xcb_free_pixmap_checked(c, m_pixmap));
}

void Reader::draw_pointer(Window root, const Rect& shown, Picture& picture) {
  if (!m_fixes) return;
  xcb_connection_t* c = connection(m_display);
  const auto pointer_cookie = xcb_query_pointer(c, xcb_window_t(root));
  const auto image_cookie = xcb_xfixes_get_cursor_image(c);
  xcb_generic_error_t* e1 = nullptr;
  xcb_generic_error_t* e2 = nullptr;
  auto pointer = owned(xcb_query_pointer_reply(c, pointer_cookie, &e1), e1);
  auto image = owned(xcb_xfixes_get_cursor_image_reply(c, image_cookie, &e2), e2);
  // The pointer can be on another screen of the same display, where its coordinates would mean
  // nothing for this picture.
  if (!pointer || !pointer->same_screen || !image) return;
  const int width = image->width, height = image->height;
  constexpr int kLargestCursor = 256;
  // The length is checked against the sides because the loop below reads width × height words from
  // the reply.
  if (width <= 0 || height <= 0 || width > kLargestCursor || height > kLargestCursor ||
      xcb_xfixes_get_cursor_image_cursor_image_length(image.get()) != width * height)
    return;
  // Premultiplied alpha red green blue in 32-bit words, laid out as bytes.
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  m_cursor.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    // Shifting the value gives the byte order paste expects on any machine: 0x80402010 becomes
    // blue 0x10, green 0x20, red 0x40, alpha 0x80.
    m_cursor[4 * i] = uint8_t(argb[i]);
    m_cursor[4 * i + 1] = uint8_t(argb[i] >> 8);
    m_cursor[4 * i + 2] = uint8_t(argb[i] >> 16);
    m_cursor[4 * i + 3] = uint8_t(argb[i] >> 24);
  }
  // The hotspot, not the image's corner, sits at the pointer: root_x 500 with xhot 4 and shown.x
  // 100 puts the image at column 396. An image hanging over the edge is clipped by paste.
  paste(picture, pointer->root_x - image->xhot - shown.x, pointer->root_y - image->yhot - shown.y, m_cursor.data(),
        width, height, true);
}

bool Reader::read(uint32_t drawable, const Rect& part, Picture& out, int x, int y, bool over) {
  if (!m_lsb || part.empty() || !bounded(part.width, part.height)) return false;
  const size_t bytes = size_t(part.width) * part.height * 4;
  if (!shared_memory(bytes)) return read_image(m_display, drawable, part, out, x, y, over);
  xcb_connection_t* c = connection(m_display);
  xcb_generic_error_t* error = nullptr;
  // The reply arrives after the server has filled the segment, so the pixels are ready then. The
  // next read overwrites them, which is why they are pasted at once.
  auto image = owned(xcb_shm_get_image_reply(c,
                                             xcb_shm_get_image(c, drawable, int16_t(part.x), int16_t(part.y),
                                                               uint16_t(part.width), uint16_t(part.height), ~0u,
                                                               XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm.id, 0),
                                             &error),
                     error);
  // Only 32 bits a pixel are taken.
  if (!image || image->size != bytes) return false;
  paste(out, x, y, m_shm.data, part.width, part.height, over && image->depth == 32);
  return true;
}

bool Reader::shared_memory(size_t bytes) {
  if (!m_shm_possible) return false;
  // The segment grows but does not shrink, so frames of steady size reuse it.
  if (bytes <= m_shm.size) return true;
  release_shared_memory();
  constexpr size_t kStep = size_t(1) << 20;
  // Rounded up to whole MiB so that small growth needs no new segment: 1920 × 1080 pixels take
  // 8,294,400 bytes and get 8 MiB.
  const size_t size = (bytes + kStep - 1) / kStep * kStep;
  const int fd = memfd_create("kimur-screen", MFD_CLOEXEC);
  void* data = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, off_t(size)) == 0) data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    if (fd >= 0) close(fd);
    // A failure turns shared memory off for this reader's lifetime; read then uses plain requests
    // without trying again for each frame.
    m_shm_possible = false;
    return false;
  }
  xcb_connection_t* c = connection(m_display);
  const uint32_t id = xcb_generate_id(c);
  // The connection takes the descriptor and closes it once it is sent.
  if (!succeeded(c, xcb_shm_attach_fd_checked(c, id, fd, 0))) {
    munmap(data, size);
    m_shm_possible = false;
    return false;
  }
  m_shm = Segment{static_cast<uint8_t*>(data), size, id};
  return true;
}

void Reader::release_shared_memory() {
  if (!m_shm.data) return;
  xcb_connection_t* c = connection(m_display);
  // The server has its own mapping, so ours can go without waiting for the detach to be carried
  // out. The flush sends the request now rather than with some later one.
  forget(c, xcb_shm_detach_checked(c, m_shm.id));
  xcb_flush(c);
  munmap(m_shm.data, m_shm.size);
  // Emptying the record makes a second release do nothing and makes shared_memory see a size of 0.
  m_shm = Segment{};
}

}  // namespace kimur::x11
