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

// The engine's costly first steps, done once per process: the DTLS key
// that every peer connection of the process shares, GStreamer's start and
// its registry, the plugins a call needs before its first media and the
// first listing of the audio devices, which then stay watched; once these
// are done, calls may go on (media::preparation_ready), and the encoders and
// capture elements follow. Blocks its caller for as long as that takes (a
// second or two on a cold start); later calls return at once.
void prepare_engine();

// Starts prepare_engine() on a thread of its own (media::start_preparation)
// and returns at once. The program calls it right after install_engine().
void start_engine();

}  // namespace zelt::media
