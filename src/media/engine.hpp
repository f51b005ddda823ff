// Installation of the media engine (GStreamer) as the process's WebRTC
// library. The client installs it once at start-up; tests install it with
// stand-ins for the microphone and the speakers.
#pragma once

#include <string>

namespace zelt::media {

struct EngineOptions {
  // A GStreamer launch description that stands in for every microphone, for
  // example "audiotestsrc is-live=true wave=sine freq=440"; empty: the
  // platform's devices (PulseAudio).
  std::string audio_source;
  // The same for the speakers, for example "fakesink sync=true"; empty: the
  // platform's devices.
  std::string audio_sink;
};

// Makes make_factory() answer factories of this engine.
void install_engine(EngineOptions options = {});

}  // namespace zelt::media
