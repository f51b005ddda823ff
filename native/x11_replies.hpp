// XCB replies and request checks for the X11 picture code. Every request
// whose errors matter is sent checked and collected here, so its error comes
// back as a value: an unchecked error on a connection that Xlib owns would
// reach Xlib's process-wide error handler, whose default ends the process.
#pragma once

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kimur::x11 {

// The XCB connection under an Xlib display.
inline xcb_connection_t* connection(Display* display) { return XGetXCBConnection(display); }

// A reply of XCB, freed with the C allocator it came from.
template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The error is taken by reference: it is read only once the reply call
// beside it in the same argument list has set it.
template <class Reply>
Owned<Reply> owned(Reply* reply, xcb_generic_error_t*& error) {
  std::free(error);  // a failed request has no reply; the reason does not matter here
  error = nullptr;
  return Owned<Reply>(reply, &std::free);
}

// Whether a checked request without a reply succeeded; waits for the answer.
inline bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

// Drops the answer to a checked request without waiting for it.
inline void forget(xcb_connection_t* c, xcb_void_cookie_t cookie) { xcb_discard_reply(c, cookie.sequence); }

}  // namespace kimur::x11
