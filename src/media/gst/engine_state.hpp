// What the factory of the media engine shares with the peer connections it
// makes: the options, the audio device module and the chosen encoders.
#pragma once

#include "media/engine.hpp"
#include "media/gst/audio_devices.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace zelt::media::gst {

struct EngineState {
  explicit EngineState(EngineOptions engine_options);

  const EngineOptions options;
  const std::shared_ptr<AudioDevices> devices;
  // Whether the call took the audio device module into use: remote audio
  // then plays out through it, otherwise into a null sink.
  std::atomic<bool> devices_in_use{false};
  // The H.264 encoder element ("x264enc" or "openh264enc"), empty when none.
  const std::string h264_encoder;
};

}  // namespace zelt::media::gst
