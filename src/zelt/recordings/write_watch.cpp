/*
 * Spaces out a track writer's disk writes after a failure and tells the watch how each attempt
 * went, until the writer is parked or closed.
 */
#include "zelt/recordings/write_watch.hpp"

namespace zelt::recordings {

result<void> PacedFlush::flush(TrackWriter& writer) {
  // Nothing to write says nothing of the disk.
  if (writer.pending().empty()) return ok();
  const auto now = std::chrono::steady_clock::now();
  if (m_retry_at && now < *m_retry_at) return fail(m_error);
  auto flushed = writer.flush();
  if (flushed) {
    m_retry_at.reset();
  } else {
    m_retry_at = now + kRetryPause;
    m_error = flushed.error();
  }
  if (m_watch) m_watch->wrote(writer.path(), flushed);
  return flushed;
}

void PacedFlush::finish(TrackWriter& writer) {
  // Without this, a recent failure would make `flush` repeat its old error instead of trying.
  m_retry_at.reset();
  (void)flush(writer);
  // Copied now, because parking moves the writer away.
  const std::filesystem::path path = writer.path();
  if (writer.parkable()) {
    // Told before the drain can report on it.
    if (m_watch) m_watch->held(path);
    if (TrackWriter::park(std::move(writer), m_watch)) return;
  }
  // Also reached when `park` declines the writer.
  if (m_watch) m_watch->closed(path);
}

void PacedFlush::dropped(const TrackWriter& writer, double seconds) {
  if (m_watch) m_watch->dropped(writer.path(), seconds);
}

}  // namespace zelt::recordings
