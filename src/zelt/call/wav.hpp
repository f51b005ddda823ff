// The PCM writer of a call's track: keeps every PCM track on the call's wall
// clock, so that sample n lies n ÷ 16,000 s after the call's start.
#pragma once

#include "base/result.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/recordings/write_watch.hpp"

#include <cstdint>
#include <span>

namespace zelt::call {

class Wav {
 public:
  // The watch hears of every flush (a failing disk is tried again at most
  // once a second, the bytes kept meanwhile).
  Wav(recordings::TrackWriter writer, int64_t start_ms, std::shared_ptr<recordings::WriteWatch> watch = nullptr)
      : m_writer(std::move(writer)), m_start_ms(start_ms), m_flush(std::move(watch)) {}

  // Appends the samples, first padding with silence when the track lags
  // more than 3,200 samples behind the time since the call's start; flushes
  // when the pending bytes reach the threshold. Samples that find the
  // writer holding all it may (the disk refusing them for long) are dropped
  // and told to the watch.
  result<void> write(std::span<const int16_t> samples);
  // The same at a given wall-clock time (milliseconds since the epoch).
  result<void> write_at(std::span<const int16_t> samples, int64_t now_ms);

  recordings::TrackWriter& writer() { return m_writer; }

  // The last flush, tried whatever the pause; what the disk refuses goes on
  // waiting for it (the writer is parked), and the watch hears of the end.
  void finish() { m_flush.finish(m_writer); }

 private:
  recordings::TrackWriter m_writer;
  int64_t m_start_ms;
  recordings::PacedFlush m_flush;
};

}  // namespace zelt::call
