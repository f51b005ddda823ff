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

void FrameMeter::put(std::span<const int16_t> samples) {
  for (const int16_t sample : samples) {
    m_sum += int64_t{sample} * sample;
    if (++m_count == kFrameSamples) {
      m_levels.push_back(std::sqrt(static_cast<double>(m_sum) / static_cast<double>(kFrameSamples)));
      m_sum = 0;
      m_count = 0;
    }
  }
}

std::vector<double> FrameMeter::finish() && {
  // The squares are summed as integers, which is exact and gives the same
  // double as summing in double precision.
  if (m_count > 0) m_levels.push_back(std::sqrt(static_cast<double>(m_sum) / static_cast<double>(m_count)));
  m_count = 0;
  m_sum = 0;
  return std::move(m_levels);
}

std::vector<double> frame_levels(std::span<const int16_t> samples) {
  FrameMeter meter;
  meter.put(samples);
  return std::move(meter).finish();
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

std::vector<Segment> speech_of_levels(std::span<const double> levels) {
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

std::vector<Segment> speech(std::span<const int16_t> samples) { return speech_of_levels(frame_levels(samples)); }

void Mixer::add(std::span<const int16_t> samples, std::string participant_id, nlohmann::json name) {
  begin(std::move(participant_id), std::move(name));
  put(samples);
  end();
}

void Mixer::begin(std::string participant_id, nlohmann::json name) {
  m_id = std::move(participant_id);
  m_name = std::move(name);
  m_meter = FrameMeter();
  m_at = 0;
}

void Mixer::put(std::span<const int16_t> piece) {
  m_meter.put(piece);
  // Where the sums already reach, add; past their end the track's samples
  // are the sums (copied, so a long track is written once, not zeroed first).
  const size_t common = m_sums.size() > m_at ? std::min(piece.size(), m_sums.size() - m_at) : 0;
  int32_t* sums = m_sums.data() + m_at;
  for (size_t i = 0; i < common; ++i) sums[i] += piece[i];
  m_sums.insert(m_sums.end(), piece.begin() + static_cast<std::ptrdiff_t>(common), piece.end());
  m_at += piece.size();
}

void Mixer::end() {
  auto stretches = nlohmann::json::array();
  const auto levels = std::move(m_meter).finish();
  for (const auto& s : speech_of_levels(levels)) stretches.push_back({s[0], s[1]});
  m_speech.push_back({{"participantId", std::move(m_id)}, {"name", std::move(m_name)}, {"speech", std::move(stretches)}});
  m_meter = FrameMeter();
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
      mixer.begin(track_stem(file), std::move(name));
      auto read = stream_track(folder / file, [&](std::span<const int16_t> piece) { mixer.put(piece); });
      if (!read) return fail(read.error());
      mixer.end();
    }
  }
  return std::move(mixer).finish();
}

}  // namespace zelt::recordings
