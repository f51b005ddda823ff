// The page-command handler: the two commands that pages may send, "kimur_cmd"
// (routed by window and host) and "zelt_recording_audio" (the mixed audio of
// a local recording, as raw bytes).
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "zelt/app/router.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::app {

// A recording mixed into one track.
struct MixedAudio {
  std::vector<int16_t> samples;  // 16,000 Hz, mono
  std::string tracks_json;       // compact JSON text describing the mixed tracks
};

// What the command needs of the recordings.
class RecordingAudio {
 public:
  virtual ~RecordingAudio() = default;
  // The folder of the recording with the id, when there is one.
  virtual std::optional<std::filesystem::path> folder_of(const std::string& id) = 0;
  // The recording's metadata as JSON text; "null" when missing or unreadable.
  virtual std::string read_meta(const std::filesystem::path& folder) = 0;
  virtual result<MixedAudio> mix(const std::filesystem::path& folder, const std::string& meta_json) = 0;
};

// The rejection of a command argument that is missing or not text.
std::string argument_error(std::string_view name);

// Handles "kimur_cmd" and "zelt_recording_audio"; false for every other name.
bool handle_page_command(shell::App& app, const Routes& routes, const std::shared_ptr<RecordingAudio>& audio,
                         const shell::PageCommand& command, const shell::ReplyPtr& reply);

// A recording id is "call-" followed by one or more digits.
bool valid_recording_id(std::string_view id);

// The answer of "zelt_recording_audio": a 32-bit little-endian length, the
// JSON text, a 44-byte WAV header (16,000 Hz, mono, 16-bit), the samples.
result<std::vector<uint8_t>> recording_audio_bytes(std::string_view tracks_json,
                                                   const std::vector<int16_t>& samples);

// The canonical 44-byte header of a 16,000 Hz mono 16-bit PCM WAV file.
std::array<uint8_t, 44> wav_header(uint32_t data_bytes);

// The command's work: checks, reads and mixes on the runtime's blocking pool,
// then answers the reply. Returns at once.
void recording_audio(std::shared_ptr<RecordingAudio> audio, std::string label, std::string id,
                     shell::ReplyPtr reply);

}  // namespace zelt::app
