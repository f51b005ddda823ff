#include "zelt/call/wav.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zelt::call {

result<void> Wav::write(std::span<const int16_t> samples) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return write_at(samples, std::max<int64_t>(now, 0));
}

result<void> Wav::write_at(std::span<const int16_t> samples, int64_t now_ms) {
  const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(now_ms - m_start_ms, 0)) * 16;
  const uint64_t have = m_writer.sample_count() + samples.size();
  // A failed flush keeps its bytes in the writer: the padding and the
  // samples still go there, and the first failure is answered at the end.
  result<void> outcome = ok();
  const auto flush_when_full = [&] {
    if (m_writer.pending().size() < m_writer.flush_threshold()) return;
    auto flushed = m_flush.flush(m_writer);
    if (!flushed && outcome) outcome = std::move(flushed);
  };
  // Whether `count` samples more may wait in the writer; when the disk has
  // refused all it may hold, a flush is tried first.
  const auto room_for = [&](size_t count) {
    if (m_writer.room_for(count * 2)) return true;
    flush_when_full();
    return m_writer.room_for(count * 2);
  };
  // Samples that find no room are dropped and told, and not counted as
  // held: the next samples that fit are padded to their place on the clock.
  const auto drop = [&] {
    m_flush.dropped(m_writer, static_cast<double>(samples.size()) / 16000.0);
    return outcome;
  };
  if (have + 3200 < expected) {
    // More than 200 ms behind the clock: silence up to where the samples
    // belong, a block at a time, so a long pause never sits in memory whole
    // while the disk takes it.
    uint64_t missing = expected - have;
    const uint64_t step = std::max<uint64_t>(m_writer.flush_threshold() / 2, 160);
    const std::vector<int16_t> silence(static_cast<size_t>(std::min(missing, step)), 0);
    while (missing > 0) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(missing, silence.size()));
      if (!room_for(count)) return drop();
      m_writer.write(std::span<const int16_t>(silence.data(), count));
      m_writer.add_samples(count);
      missing -= count;
      flush_when_full();
    }
  }
  // Samples count as held once they are pending: a failed flush keeps them
  // for the next one, so they must not be padded for again.
  if (!room_for(samples.size())) return drop();
  m_writer.write(samples);
  m_writer.add_samples(samples.size());
  flush_when_full();
  return outcome;
}

}  // namespace zelt::call
