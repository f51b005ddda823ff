// The audio device module on GStreamer: microphones and speakers found by the
// device monitor (PulseAudio), the chosen device of each side, and whether
// the client records and plays out. Microphone branches and playout branches
// of the peer connections register a gate here: recording that has not
// started keeps every microphone silent, playout that has not started keeps
// every speaker branch silent, and a device chosen while stopped is swapped
// in when the side starts again.
#pragma once

#include "media/engine.hpp"
#include "media/gst/gst_common.hpp"
#include "media/webrtc.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelt::media::gst {

// One microphone branch: the bin whose source can be swapped, and the
// volume element that mutes it.
struct MicGate {
  ElementRef bin;     // holds one source element behind a ghost "src" pad
  ElementRef volume;  // muted unless recording runs and the track is enabled
  std::shared_ptr<std::atomic<bool>> enabled;
  std::string device;  // the device id its source was made for ("" = default)
};

// One playout branch: the bin whose sink can be swapped and its mute.
struct PlayoutGate {
  ElementRef bin;     // holds one sink element behind a ghost "sink" pad
  ElementRef volume;  // muted unless playout runs
  std::string device;
};

// Starts the process's watch of the microphones and speakers (once; the
// engine's preparation calls it), after which every listing reads the
// watched devices.
void watch_devices();
// Stops that watch (the process's exit): the sound server's connection and
// its thread end.
void stop_watching_devices();

class AudioDevices final : public AudioDeviceModule {
 public:
  explicit AudioDevices(EngineOptions options);

  // Whether the platform's devices can be used at all: a stand-in is
  // configured, or the PulseAudio server answers.
  bool usable();

  std::vector<AudioDevice> recording_devices() override;
  std::vector<AudioDevice> playout_devices() override;
  bool select_recording_device(const std::string& id) override;
  bool select_recording_device(size_t index) override;
  bool select_playout_device(const std::string& id) override;
  bool select_playout_device(size_t index) override;

  bool recording_initialized() const override;
  bool init_recording() override;
  bool start_recording() override;
  bool stop_recording() override;
  bool playout_initialized() const override;
  bool init_playout() override;
  bool start_playout() override;
  bool stop_playout() override;

  // A microphone branch's source bin for the chosen device.
  std::shared_ptr<MicGate> make_mic(std::shared_ptr<std::atomic<bool>> enabled);
  // A playout branch's sink bin for the chosen device.
  std::shared_ptr<PlayoutGate> make_playout();
  // Applies the mutes after a track was enabled or disabled.
  void update_mutes();

 private:
  GstElement* make_source_element(const std::string& device);
  GstElement* make_sink_element(const std::string& device);
  void apply_locked();
  // Takes the listed device with this id as the choice; false when it is not listed.
  bool choose(const std::vector<AudioDevice>& devices, const std::string& id, std::string& choice);

  const EngineOptions m_options;
  mutable std::mutex m_mutex;
  std::string m_recording_device;  // guarded by m_mutex; "" = the system default
  std::string m_playout_device;    // guarded by m_mutex
  bool m_recording_initialized = false;
  bool m_recording = false;
  bool m_playout_initialized = false;
  bool m_playout = false;
  std::vector<std::weak_ptr<MicGate>> m_mics;         // guarded by m_mutex
  std::vector<std::weak_ptr<PlayoutGate>> m_playouts;  // guarded by m_mutex
  int m_usable = -1;                                    // guarded by m_mutex; -1 not yet probed
};

}  // namespace zelt::media::gst
