#include "kimur_services.h"

#include <gio/gio.h>

#include <cstdio>

extern "C" {

bool kimur_network_warm_up(void) { return true; }

int32_t kimur_trash(const char* path) {
  if (!path) return 0;
  GFile* file = g_file_new_for_path(path);
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return 1;
  std::fprintf(stderr, "[zelt] в Корзину: %s\n", error ? error->message : "неизвестная ошибка");
  if (error) g_error_free(error);
  return 0;
}

void kimur_yield_activation(const char*) {
  // The X11 desktop has no activation hand-over: the portal raises its own window.
}

bool kimur_request_microphone(void) {
  // PulseAudio and PipeWire grant every process of the session the microphone;
  // there is no permission prompt to ask for, so access is authorised.
  return true;
}

bool kimur_authenticate_owner(const char*) {
  // No device-owner authentication service is wired in on this platform, so
  // the owner is never taken as authenticated.
  return false;
}

}  // extern "C"
