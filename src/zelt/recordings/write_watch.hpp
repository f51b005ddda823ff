// How the writes of a running call's track files go. A flush that fails
// keeps its bytes in the writer for the next one (TrackWriter); while the
// disk keeps failing, the next try waits a second instead of coming with
// every packet, and every try is reported to a watch, so that the call can
// tell the user once when its recording stops reaching the disk and once
// when it does again. A writer that ends while the disk still refuses its
// bytes leaves them waiting (TrackWriter::park); what its caller had to
// drop, once the writer held as much as it may, is told to the watch too.
#pragma once

#include "base/result.hpp"
#include "zelt/recordings/track_file.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelt::recordings {

// Where a writer reports. Called on the writer's task.
class WriteWatch {
 public:
  virtual ~WriteWatch() = default;
  // One write of the file (a block, "meeting.json") succeeded or failed.
  virtual void wrote(const std::filesystem::path& file, const result<void>& outcome) = 0;
  // The file's writer has ended; its last outcome was reported before.
  virtual void closed(const std::filesystem::path& file) = 0;
  // The file's writer has ended with bytes the disk refused: they wait,
  // and wrote and closed follow as they are tried.
  virtual void held(const std::filesystem::path& file) = 0;
  // Audio of that length was dropped: the writer held all it may while the
  // disk took nothing.
  virtual void dropped(const std::filesystem::path& file, double seconds) = 0;
};

// The flushes of one track writer.
class PacedFlush {
 public:
  static constexpr std::chrono::milliseconds kRetryPause{1000};

  explicit PacedFlush(std::shared_ptr<WriteWatch> watch = nullptr) : m_watch(std::move(watch)) {}

  // Flushes the writer and reports the outcome, unless the last try failed
  // less than kRetryPause ago: then nothing is tried and that failure is
  // answered again.
  result<void> flush(TrackWriter& writer);
  // The writer's last flush, tried whatever the pause, then its end: the
  // writer is parked when the disk refused its bytes, else closed.
  void finish(TrackWriter& writer);
  // Tells the watch that audio of that length could not be kept.
  void dropped(const TrackWriter& writer, double seconds);

 private:
  std::shared_ptr<WriteWatch> m_watch;
  std::optional<std::chrono::steady_clock::time_point> m_retry_at;
  std::string m_error;
};

}  // namespace zelt::recordings
