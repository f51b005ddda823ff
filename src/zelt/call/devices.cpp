/*
 * Shapes the audio module's device lists into JSON for the call window, a name lookup by id and a
 * log text, asking the module afresh on each call.
 */
#include "zelt/call/devices.hpp"

namespace zelt::call {

nlohmann::json adm_devices(media::AudioDeviceModule& devices, bool recording, const std::optional<std::string>& chosen) {
  const auto list = recording ? devices.recording_devices() : devices.playout_devices();
  nlohmann::json out = nlohmann::json::array();
  for (size_t index = 0; index < list.size(); ++index) {
    // A chosen id that is no longer listed marks no device; index 0 stands in only when nothing
    // was chosen.
    const bool selected = chosen ? list[index].id == *chosen : index == 0;
    out.push_back({{"id", list[index].id}, {"name", list[index].name}, {"selected", selected}});
  }
  return out;
}

std::string device_name(media::AudioDeviceModule& devices, bool recording, const std::string& id) {
  // No choice is passed because the lookup ignores "selected".
  for (const auto& entry : adm_devices(devices, recording, std::nullopt)) {
    if (entry["id"] == id && entry["name"].is_string()) return entry["name"].get<std::string>();
  }
  return id;
}

std::optional<std::string> core_audio_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // "default (Mic)" gives nothing, while plain "default" is kept as a name.
  if (name.size() > 8 && name.substr(0, 9) == "default (") return std::nullopt;
  return std::string(name);
}

std::string device_names(media::AudioDeviceModule& devices, bool recording) {
  const auto list = recording ? devices.recording_devices() : devices.playout_devices();
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    // Dumping as JSON adds the quotes and escapes; the replace handler substitutes invalid UTF-8
    // where the default one would throw.
    out += nlohmann::json(list[i].name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace zelt::call
