// Which of a camera's formats the capture asks for. Many webcams give their
// large sizes at full frame rate only as Motion JPEG and raw pictures only
// small or slowly; the capture then takes JPEG and decodes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kimur::capture {

// One way a camera can deliver pictures. A size of 0 means any size.
struct CameraMode {
  bool jpeg = false;
  int width = 0;
  int height = 0;
  double fps = 0;  // 0: not stated
  bool operator==(const CameraMode&) const = default;
};

// The modes in a camera's capabilities (GStreamer caps as text), raw video
// and JPEG only, each at its nearest to 1280 × 720 and 30 frames a second.
std::vector<CameraMode> camera_modes(const std::string& caps);

// The mode to capture in: the largest picture up to 1280 × 720 (else the
// smallest larger one), then the higher frame rate up to 30, then raw before
// JPEG. Nothing when there is no mode at all.
std::optional<CameraMode> capture_mode(const std::vector<CameraMode>& modes);

// The caps that hold the source to the mode; without a mode, raw video,
// 1280 × 720 when the camera can.
std::string capture_caps(const std::optional<CameraMode>& mode);

}  // namespace kimur::capture
