// Mixing a recording: every track of a recording folder summed into one
// 16 kHz mono track, and per track the stretches in which its participant
// spoke, found by a level threshold on 20 ms frames. A plain synchronous
// computation without shared state; callers run it on the blocking pool.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zelt::recordings {

// What a recording without any sample fails with.
inline constexpr const char* kNoSound = "в записи нет звука";

// One recording mixed down.
struct Mixed {
  std::vector<int16_t> samples;  // 16,000 Hz, mono, as long as the longest track
  // One {"name", "participantId", "speech": [[start, end], ...]} per track, in
  // the order of the track list; seconds in hundredths.
  nlohmann::json speech = nlohmann::json::array();
};

// A stretch of speech in seconds, start < end, both even hundredths.
using Segment = std::array<double, 2>;

// The samples in one frame of speech detection (20 ms).
inline constexpr size_t kFrameSamples = 320;

// Frame levels of samples that arrive in pieces: the root mean square of
// each 320-sample frame from sample 0, the last frame holding the remainder.
class FrameMeter {
 public:
  void put(std::span<const int16_t> samples);
  // The levels, the last (shorter) frame included.
  std::vector<double> finish() &&;

 private:
  std::vector<double> m_levels;
  int64_t m_sum = 0;   // squares of the frame so far, summed exactly as integers
  size_t m_count = 0;  // samples of the frame so far
};

// The root mean square of each 320-sample frame from sample 0; the last frame
// holds the remainder.
std::vector<double> frame_levels(std::span<const int16_t> samples);

// The level above which a frame counts as speech: three times the positive
// level one fifth of the way up, never below 300.
double speech_threshold(std::span<const double> levels);

// The speech stretches of one track's frame levels: frames louder than a
// threshold taken from the track's own quiet level (never below 300),
// stretches closer than 0.3 s merged, then those shorter than 0.15 s dropped.
std::vector<Segment> speech_of_levels(std::span<const double> levels);
// The same of the track's samples.
std::vector<Segment> speech(std::span<const int16_t> samples);

// Sums tracks one at a time, so that only the 32-bit sums and the piece of a
// track at hand are held in memory.
class Mixer {
 public:
  // Adds a whole track into the sums and describes its speech.
  void add(std::span<const int16_t> samples, std::string participant_id, nlohmann::json name);
  // A track that arrives in pieces: begun, fed in order from its first
  // sample, ended (which describes its speech).
  void begin(std::string participant_id, nlohmann::json name);
  void put(std::span<const int16_t> piece);
  void end();
  // The clamped sums and the speech descriptions; fails with kNoSound when
  // no track had any sample.
  result<Mixed> finish() &&;

 private:
  std::vector<int32_t> m_sums;
  nlohmann::json m_speech = nlohmann::json::array();
  std::string m_id;
  nlohmann::json m_name;
  FrameMeter m_meter;
  size_t m_at = 0;  // where the next piece of the current track goes
};

// Mixes the tracks of a track list (elements with "file", the name inside the
// folder, and "name", the participant's display name, any JSON value), each
// read in pieces. The first track that cannot be read ends it with that
// track's error text; a damaged block inside a track is silence in the mix.
result<Mixed> mix_tracks(const std::filesystem::path& folder, const nlohmann::json& track_list);

// Mixes the recording in the folder: its tracks as the recordings list orders
// them for the folder and its metadata (own voice first, then by name). A
// conversion of the folder that runs is waited for, and none starts until
// the mix is done, so no track is read while it is being replaced.
result<Mixed> mix(const std::filesystem::path& folder, const nlohmann::json& meta);

}  // namespace zelt::recordings
