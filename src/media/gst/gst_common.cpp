/*
 * Wraps GStreamer's C calls so that failures come back as false, null or placeholder text. Errors,
 * strings and factory references obtained on the way are released here, while new elements pass to
 * the caller still floating.
 */
#include "media/gst/gst_common.hpp"

#include <cstdio>
#include <mutex>

namespace zelt::media::gst {

bool ensure_initialized() {
  static std::once_flag once;
  static bool ready = false;
  // Threads arriving during the first attempt wait for it, so the read of ready below is ordered
  // after its write; a failure is final.
  std::call_once(once, [] {
    GError* error = nullptr;
    ready = gst_init_check(nullptr, nullptr, &error);
    if (!ready) {
      log_line(std::string("GStreamer не запустился: ") + (error ? error->message : "?"));
      g_clear_error(&error);
    }
  });
  return ready;
}

GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

bool has_factory(const char* factory) {
  GstElementFactory* found = gst_element_factory_find(factory);
  if (!found) return false;
  gst_object_unref(found);
  return true;
}

GstElement* make_from_description(const std::string& description) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!bin) {
    log_line("описание «" + description + "» не разобрано: " + (error ? error->message : "?"));
    g_clear_error(&error);
    return nullptr;
  }
  // A bin can come back together with a recoverable error, which would leak here otherwise.
  g_clear_error(&error);
  return bin;
}

void log_line(std::string_view text) {
  std::string line = "[media] ";
  line.append(text);
  line.push_back('\n');
  // A single write keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string caps_text(const GstCaps* caps) {
  if (!caps) return "(нет)";
  gchar* text = gst_caps_to_string(caps);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool link_chain(std::initializer_list<GstElement*> elements) {
  GstElement* previous = nullptr;
  for (GstElement* element : elements) {
    // Links made before a failure stay; fewer than two elements give true.
    if (previous && !gst_element_link(previous, element)) return false;
    previous = element;
  }
  return true;
}

}  // namespace zelt::media::gst
