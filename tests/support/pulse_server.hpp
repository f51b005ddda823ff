// A PulseAudio server of the test's own, listening on a socket in a
// temporary folder, with null sinks and sources standing in for speakers and
// microphones. While it lives, PULSE_SERVER points this process (and what it
// starts) at it.
#pragma once

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

class PulseServer {
 public:
  // Starts the server with the modules ("module-null-sink sink_name=a", …)
  // and waits until it answers; throws when it does not.
  explicit PulseServer(const std::vector<std::string>& modules);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // What pactl with these arguments printed against this server; nothing
  // when it could not run.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

  // The names of the sinks that a stream of this client plays to, one per
  // playing stream (from "pactl list sink-inputs").
  std::vector<std::string> playing_sinks() const;
  // The names of the sources that streams of this client record from.
  std::vector<std::string> recording_sources() const;

  // What the source ("speakers.monitor" for what a null sink plays) gives
  // for this long from now, as 48 kHz mono 16-bit samples; fewer when the
  // recording ended early.
  std::vector<int16_t> record(const std::string& source, std::chrono::seconds length) const;

 private:
  TempDir m_dir;
  std::unique_ptr<ScopedEnv> m_env;
  std::unique_ptr<Child> m_server;
};

// Whether each 10 ms frame of 48 kHz samples sounds: its loudest sample
// exceeds 1/32 of full scale.
std::vector<bool> sounding_frames(const std::vector<int16_t>& samples);

// The whole seconds of 48 kHz samples in which most frames sound.
int sounding_seconds(const std::vector<int16_t>& samples);

}  // namespace zelt::testing
