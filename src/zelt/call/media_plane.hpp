// The media of one connection attempt on the WebRTC library: the publisher
// and subscriber peer connections and their negotiation, the client's own
// tracks and devices, the remote tracks and their recording, the capture
// starts. The attempt drives it through the MediaEngine interface.
#pragma once

#include "zelt/call/media_engine.hpp"
#include "runtime/channels.hpp"
#include "zelt/call/state.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelt::call {

// The engine factory of the program's calls.
MediaEngineFactory media_plane();

// What the own-voice recording of the user's microphone is started with,
// once the server has confirmed the microphone.
struct OwnVoiceRequest {
  std::string own_sid;
  StateRef state;
  std::filesystem::path path;
  std::shared_ptr<runtime::Watch<bool>> stop;
  std::shared_ptr<runtime::Watch<bool>> mic_on;
  std::shared_ptr<runtime::Watch<std::optional<std::string>>> mic_name;
  // Turns true when the connection attempt is over (a reconnection follows
  // or the call has ended), so that the recording lets go of the track file.
  std::shared_ptr<runtime::Watch<bool>> attempt_over;
};
using OwnVoiceStarter = std::function<void(OwnVoiceRequest request)>;

// Installs the starter of the own-voice recording. Calls start the capture
// helper's tap (own_voice) unless another starter is installed; an empty one
// records no own voice.
void set_own_voice_starter(OwnVoiceStarter starter);

}  // namespace zelt::call
