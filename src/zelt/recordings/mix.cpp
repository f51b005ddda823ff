#include "zelt/recordings/mix.hpp"

#include "zelt/recordings/track_file.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelt::recordings {
namespace {

// The time of a frame boundary in seconds, rounded to hundredths the way the
// stored segments are written (halves away from zero).
double frame_time(size_t index) { return std::round(static_cast<double>(index) * 0.02 * 100.0) / 100.0; }

// A stretch closer than this to the one before it continues that one.
constexpr double kMergeGap = 0.3;
// A stretch shorter than this after merging is a click, not speech.
constexpr double kShortest = 0.15;
// The lowest threshold: quieter frames never count as speech.
constexpr double kThresholdFloor = 300.0;

}  // namespace

std::vector<double> frame_levels(std::span<const int16_t> samples) {
  // The squares are summed as integers, which is exact and gives the same
  // double as summing in double precision.
  const size_t frames = (samples.size() + kFrameSamples - 1) / kFrameSamples;
  std::vector<double> levels(frames);
  for (size_t f = 0; f < frames; ++f) {
    const size_t begin = f * kFrameSamples;
    const size_t end = std::min(samples.size(), begin + kFrameSamples);
    int64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += int64_t{samples[i]} * samples[i];
    levels[f] = std::sqrt(static_cast<double>(sum) / static_cast<double>(end - begin));
  }
  return levels;
}

double speech_threshold(std::span<const double> levels) {
  // Three times the level one fifth of the way up the positive levels, so
  // that a track's own background noise does not count as speech.
  std::vector<double> positive;
  positive.reserve(levels.size());
  for (double level : levels) {
    if (level > 0) positive.push_back(level);
  }
  if (positive.empty()) return kThresholdFloor;
  const auto nth = positive.begin() + static_cast<std::ptrdiff_t>(positive.size() / 5);
  std::nth_element(positive.begin(), nth, positive.end());
  return std::max(3.0 * *nth, kThresholdFloor);
}

std::vector<Segment> speech(std::span<const int16_t> samples) {
  const auto levels = frame_levels(samples);
  const size_t frames = levels.size();
  const double threshold = speech_threshold(levels);

  // Runs of loud frames become stretches; a trailing silent level closes a
  // run that lasts to the end of the track.
  std::vector<Segment> segments;
  constexpr size_t kNoRun = std::numeric_limits<size_t>::max();
  size_t run_start = kNoRun;  // the first frame of the loud run going on
  for (size_t f = 0; f <= frames; ++f) {
    const bool loud = f < frames && levels[f] > threshold;
    if (loud) {
      if (run_start == kNoRun) run_start = f;
      continue;
    }
    if (run_start == kNoRun) continue;
    const Segment segment{frame_time(run_start), frame_time(f)};
    run_start = kNoRun;
    if (!segments.empty() && segment[0] - segments.back()[1] < kMergeGap) {
      segments.back()[1] = segment[1];
    } else {
      segments.push_back(segment);
    }
  }
  std::erase_if(segments, [](const Segment& s) { return s[1] - s[0] < kShortest; });
  return segments;
}

void Mixer::add(std::span<const int16_t> samples, std::string participant_id, nlohmann::json name) {
  auto stretches = nlohmann::json::array();
  for (const auto& s : speech(samples)) stretches.push_back({s[0], s[1]});
  m_speech.push_back({{"participantId", std::move(participant_id)}, {"name", std::move(name)}, {"speech", std::move(stretches)}});

  // Where the sums already reach, add; past their end the track's samples
  // are the sums (copied, so a long track is written once, not zeroed first).
  const size_t common = std::min(samples.size(), m_sums.size());
  for (size_t i = 0; i < common; ++i) m_sums[i] += samples[i];
  m_sums.insert(m_sums.end(), samples.begin() + static_cast<std::ptrdiff_t>(common), samples.end());
}

result<Mixed> Mixer::finish() && {
  if (m_sums.empty()) return fail(kNoSound);
  Mixed out;
  out.samples.resize(m_sums.size());
  constexpr int32_t lo = std::numeric_limits<int16_t>::min();
  constexpr int32_t hi = std::numeric_limits<int16_t>::max();
  for (size_t i = 0; i < m_sums.size(); ++i) out.samples[i] = static_cast<int16_t>(std::clamp(m_sums[i], lo, hi));
  std::vector<int32_t>().swap(m_sums);
  out.speech = std::move(m_speech);
  return out;
}

result<Mixed> mix_tracks(const std::filesystem::path& folder, const nlohmann::json& track_list) {
  Mixer mixer;
  if (track_list.is_array()) {
    for (const auto& track : track_list) {
      std::string file;
      nlohmann::json name = nullptr;
      if (track.is_object()) {
        if (const auto it = track.find("file"); it != track.end() && it->is_string()) file = it->get<std::string>();
        if (const auto it = track.find("name"); it != track.end()) name = *it;
      }
      auto samples = read_track(folder / file);
      if (!samples) return fail(samples.error());
      mixer.add(samples.value(), track_stem(file), std::move(name));
    }
  }
  return std::move(mixer).finish();
}

}  // namespace zelt::recordings
