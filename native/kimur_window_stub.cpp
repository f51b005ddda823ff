// FIXME: the window helpers come with the native layer's X11 work; until
// then they leave windows as they are and report nothing.
#include "kimur_window.h"

extern "C" {

void kimur_window_chromeless(void*, bool) {}

void kimur_window_bring_front(void*, bool) {}

void kimur_window_watch_visibility(void*, void (*)(int32_t)) {}

}  // extern "C"
