// Small GStreamer helpers shared by the media engine: owning references,
// start-up of the library, element creation and the log line of the engine.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelt::media::gst {

// Initialises GStreamer once per process; false when it cannot start.
bool ensure_initialized();

// An owning reference to a GstObject (element, pad, bin, device…).
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static Ref adopt(T* object) {
    Ref ref;
    ref.m_object = object;
    return ref;
  }
  // Adds a reference of its own.
  static Ref share(T* object) {
    if (object) gst_object_ref(object);
    return adopt(object);
  }
  Ref(const Ref& other) : m_object(other.m_object) {
    if (m_object) gst_object_ref(m_object);
  }
  Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~Ref() {
    if (m_object) gst_object_unref(m_object);
  }
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  T* release() { return std::exchange(m_object, nullptr); }

 private:
  T* m_object = nullptr;
};

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;

// A new element of the factory; nothing when the plugin is missing.
GstElement* make(const char* factory, const char* name = nullptr);

// Whether an element factory is installed.
bool has_factory(const char* factory);

// A bin built from a launch description with ghost pads for its open pads;
// nothing (and the reason on standard error) when it does not parse.
GstElement* make_from_description(const std::string& description);

// One line on standard error, prefixed for the media engine.
void log_line(std::string_view text);

// The caps as text (for log lines and tests).
std::string caps_text(const GstCaps* caps);

// Links the elements in order; false at the first link that fails.
bool link_chain(std::initializer_list<GstElement*> elements);

}  // namespace zelt::media::gst
