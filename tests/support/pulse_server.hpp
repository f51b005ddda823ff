// A PulseAudio server of the test's own, listening on a socket in a
// temporary folder, with null sinks and sources standing in for speakers and
// microphones. While it lives, PULSE_SERVER points this process (and what it
// starts) at it.
#pragma once

#include "support/child.hpp"
#include "support/temp_dir.hpp"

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

 private:
  TempDir m_dir;
  std::unique_ptr<ScopedEnv> m_env;
  std::unique_ptr<Child> m_server;
};

}  // namespace zelt::testing
