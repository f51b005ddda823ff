// The bridge between the call engine and the native platform layer's video:
// frames to the video stage, tile placements, the camera and screen capture
// feeding the call's WebRTC video sources, through plain C callbacks and
// process-wide one-shot slots.
#pragma once

#include "kimur_capture.h"
#include "kimur_video.h"
#include "media/webrtc.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelt::video {

// One tile of the call page's layout report.
struct TilePlacement {
  std::string id;
  double x = 0, y = 0, w = 0, h = 0, r = 0;
  bool contain = false;
  bool top = false;
  double z = 1, px = 0, py = 0;
  std::optional<std::array<double, 16>> matrix;
  double vh = 0;
};

}  // namespace zelt::video

namespace zelt::video::platform {

// The native functions this bridge calls. The program uses the native
// layer's; tests put recording fakes in their place.
struct NativeCalls {
  decltype(&kimur_video_layout) video_layout = &kimur_video_layout;
  decltype(&kimur_video_remove) video_remove = &kimur_video_remove;
  decltype(&kimur_video_frame) video_frame = &kimur_video_frame;
  decltype(&kimur_video_frame_nv12) video_frame_nv12 = &kimur_video_frame_nv12;
  decltype(&kimur_camera_devices) camera_devices = &kimur_camera_devices;
  decltype(&kimur_camera_select) camera_select = &kimur_camera_select;
  decltype(&kimur_camera_start) camera_start = &kimur_camera_start;
  decltype(&kimur_camera_stop) camera_stop = &kimur_camera_stop;
  decltype(&kimur_screen_sources) screen_sources = &kimur_screen_sources;
  decltype(&kimur_screen_start) screen_start = &kimur_screen_start;
  decltype(&kimur_screen_stop) screen_stop = &kimur_screen_stop;
};
void set_native_calls(const NativeCalls& calls);
const NativeCalls& native_calls();

// One frame to the stage tile of the id: the decoder's own planes, lent,
// where the picture has them; else converted to NV12.
void show(const std::string& id, const media::VideoFrameBuffer& buffer, int32_t rotation);
// One placement to the stage.
void layout(const TilePlacement& placement);

// The camera list as JSON, or null when the native layer gave none.
nlohmann::json camera_devices();
// True when the native camera switched to the chosen one (or only noted the
// choice before the first start); false when it kept the camera in use.
boost::asio::awaitable<bool> camera_select(std::string id);
// True when the native camera started and feeds the source.
boost::asio::awaitable<bool> camera_start(std::shared_ptr<media::VideoSource> source);
void camera_stop();

// The capture size when the native screen capture started and feeds the
// source; on_stop runs once when the capture ends by itself.
boost::asio::awaitable<std::optional<std::pair<uint32_t, uint32_t>>> screen_start(
    std::string source_id, std::shared_ptr<media::VideoSource> source, std::function<void()> on_stop);
void screen_stop();
// The shareable screens and windows as JSON text; "[]" when no answer came.
boost::asio::awaitable<std::string> screen_sources();

// The C callbacks handed to the native layer.
void on_cameras(const char* json);
void on_sources(const char* json);
void on_camera_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us);
void on_camera_started(int32_t ok);
void on_camera_switched(int32_t ok);
void on_screen_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us);
void on_screen_started(int32_t ok, int32_t width, int32_t height);
void on_screen_stopped();

}  // namespace zelt::video::platform
