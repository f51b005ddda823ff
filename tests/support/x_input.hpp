// Keyboard and pointer input as the X server gets it from devices (XTest),
// on GTK's display. Each step lets the main loop turn a little, so that the
// program under test sees it before the next one.
#pragma once

struct _XDisplay;

namespace zelt::testing {

class XInput {
 public:
  XInput();
  void move(int x, int y);
  void button(bool down);
  // A key pressed and let go, by its X key symbol (XK_Escape).
  void key(unsigned long keysym);
  // Presses at a point, gives the program a moment to take it, drags by the
  // distance in ten steps and lets go.
  void drag(int x, int y, int dx, int dy);

 private:
  _XDisplay* m_display;
};

}  // namespace zelt::testing
