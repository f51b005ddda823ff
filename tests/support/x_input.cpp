/*
 * Sends synthetic pointer and key events through XTest on GTK's own X connection. Each basic step
 * flushes its requests and then pumps the main loop for 20 ms; a drag is built from those steps.
 */
#include "support/x_input.hpp"

#include "support/main_loop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace zelt::testing {

using namespace std::chrono_literals;

XInput::XInput() : m_display(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {}

void XInput::move(int x, int y) {
  XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
  XFlush(m_display);
  pump_for(20ms);
}

void XInput::button(bool down) {
  XTestFakeButtonEvent(m_display, 1, down ? True : False, CurrentTime);
  XFlush(m_display);
  pump_for(20ms);
}

void XInput::key(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(m_display, keysym);
  XTestFakeKeyEvent(m_display, code, True, CurrentTime);
  XTestFakeKeyEvent(m_display, code, False, CurrentTime);
  XFlush(m_display);
  pump_for(20ms);
}

void XInput::drag(int x, int y, int dx, int dy) {
  move(x, y);
  button(true);
  pump_for(400ms);
  // Each point is computed from the start, so integer rounding does not add up: dx 25 gives 2, 5,
  // 7 and ends at exactly 25.
  for (int step = 1; step <= 10; ++step) move(x + dx * step / 10, y + dy * step / 10);
  button(false);
  pump_for(200ms);
}

}  // namespace zelt::testing
