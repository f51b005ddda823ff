// FIXME: the Linux camera (v4l2) and screen (X11) capture come with the
// native layer; until then there is no camera and no shareable screen, and
// every start answers "not started" from the native layer's own thread.
#include "kimur_capture.h"

#include <thread>

extern "C" {

void kimur_camera_devices(kimur_json_callback on_list) {
  if (on_list) on_list("[]");
}

void kimur_camera_select(const char*) {}

void kimur_camera_start(kimur_frame_callback, kimur_state_callback on_state) {
  if (on_state) std::thread([on_state] { on_state(0); }).detach();
}

void kimur_camera_stop(void) {}

void kimur_screen_sources(kimur_json_callback on_sources) {
  if (on_sources) std::thread([on_sources] { on_sources("[]"); }).detach();
}

void kimur_screen_start(const char*, kimur_frame_callback, kimur_stopped_callback, kimur_started_callback on_started) {
  if (on_started) std::thread([on_started] { on_started(0, 0, 0); }).detach();
}

void kimur_screen_stop(void) {}

}  // extern "C"
