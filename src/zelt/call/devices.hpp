// The audio device lists of the call window and the names of the chosen
// devices, read from the WebRTC library's audio device module.
#pragma once

#include "media/webrtc.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelt::call {

// [{"id", "name", "selected"}] of the recording (microphones) or playout
// (speakers) side in index order; "selected" marks the device whose id is
// the chosen one, or index 0 when none is chosen.
nlohmann::json adm_devices(media::AudioDeviceModule& devices, bool recording, const std::optional<std::string>& chosen);

// The name of the device with the id; the id itself when no device has it.
std::string device_name(media::AudioDeviceModule& devices, bool recording, const std::string& id);

// The microphone name for the own-voice capture: nothing for an empty name
// and for one longer than 8 bytes that begins with "default (" (the system
// default), otherwise the name.
std::optional<std::string> core_audio_name(std::string_view name);

// The device names of one side in index order, in the log's debug form:
// ["Mic 1", "Mic 2"].
std::string device_names(media::AudioDeviceModule& devices, bool recording);

}  // namespace zelt::call
