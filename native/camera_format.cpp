/*
 * Turns a camera's caps text into one caps string for the capture source. The path is
 * camera_modes, which reduces each raw or JPEG structure to a single fixed mode, then
 * capture_mode, which picks the highest rank, then capture_caps, which writes that mode back as
 * caps. Zero marks an unstated size or rate throughout, and each step handles it.
 */
#include "camera_format.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace kimur::capture {
namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

int fixed_int(GstStructure* s, const char* field) {
  int value = 0;
  return gst_structure_get_int(s, field, &value) ? value : 0;
}

double fixed_fps(GstStructure* s) {
  int n = 0, d = 0;
  return gst_structure_get_fraction(s, "framerate", &n, &d) && d > 0 ? static_cast<double>(n) / d : 0;
}

// How good a mode is; a larger key is better.
std::tuple<int, long, double, int> rank(const CameraMode& m) {
  const long area = static_cast<long>(m.width) * m.height;
  // An unstated size counts as fitting with area 0, so it loses to 640x480 (1, 307200) but beats
  // 1920x1080 (0, -2073600). A 60 fps mode is capped and ties with 30, leaving raw to win over
  // JPEG.
  const bool fits = m.width == 0 || (m.width <= kWidth && m.height <= kHeight);
  // Fitting modes: the larger the better; the others: the smaller the better.
  return {fits ? 1 : 0, fits ? area : -area, std::min(m.fps, double(kFps)), m.jpeg ? 0 : 1};
}

std::string number(double fps) {
  // Frame rates as fractions, as caps write them: 30/1, 30000/1001.
  const int d = std::fabs(fps - std::round(fps)) < 1e-3 ? 1 : 1001;
  char text[32];
  // For 30000/1001, about 29.97, the distance from 30 exceeds 0.001, so d is 1001 and rounding
  // restores 30000.
  std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(std::lround(fps * d)), d);
  return text;
}

}  // namespace

std::vector<CameraMode> camera_modes(const std::string& caps_text) {
  std::vector<CameraMode> modes;
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return modes;
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  if (!caps) return modes;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    // Fixating changes the structure, and the caps own theirs, so a copy is edited and freed on
    // every pass, skipped formats included.
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    const bool raw = gst_structure_has_name(s, "video/x-raw");
    const bool jpeg = gst_structure_has_name(s, "image/jpeg");
    if (raw || jpeg) {
      // Ranges and lists are taken at their value nearest to what a call sends.
      gst_structure_fixate_field_nearest_int(s, "width", kWidth);
      gst_structure_fixate_field_nearest_int(s, "height", kHeight);
      gst_structure_fixate_field_nearest_fraction(s, "framerate", kFps, 1);
      modes.push_back(CameraMode{jpeg, fixed_int(s, "width"), fixed_int(s, "height"), fixed_fps(s)});
    }
    gst_structure_free(s);
  }
  gst_caps_unref(caps);
  return modes;
}

std::optional<CameraMode> capture_mode(const std::vector<CameraMode>& modes) {
  if (modes.empty()) return std::nullopt;
  return *std::max_element(modes.begin(), modes.end(),
                           [](const CameraMode& a, const CameraMode& b) { return rank(a) < rank(b); });
}

std::string capture_caps(const std::optional<CameraMode>& mode) {
  // A JPEG mode without a size still yields plain "image/jpeg"; only unsized raw takes this
  // fallback, which also drops its frame rate.
  if (!mode || (!mode->jpeg && mode->width == 0)) return "video/x-raw,width=1280,height=720;video/x-raw";
  std::string caps = mode->jpeg ? "image/jpeg" : "video/x-raw";
  if (mode->width > 0) caps += ",width=" + std::to_string(mode->width) + ",height=" + std::to_string(mode->height);
  if (mode->fps > 0) caps += ",framerate=" + number(mode->fps);
  return caps;
}

}  // namespace kimur::capture
