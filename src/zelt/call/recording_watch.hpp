// The disk as a call's recording meets it. Every writer of the call (the
// track files and "meeting.json") reports its writes to a watch of its own
// on the call's state; together they tell the user once when the recording
// stops reaching the disk (an error-log record, whose line goes to standard
// error too, and the call page's notice while it lasts) and once when it
// reaches it again, and they keep what is still waiting for the disk after
// a writer ended and what had to be dropped.
#pragma once

#include "zelt/call/state.hpp"
#include "zelt/recordings/write_watch.hpp"

#include <filesystem>
#include <string>

namespace zelt::call {

class RecordingWatch final : public recordings::WriteWatch {
 public:
  explicit RecordingWatch(StateRef state) : m_state(std::move(state)) {}

  void wrote(const std::filesystem::path& file, const result<void>& outcome) override;
  // A writer that ends no longer counts, nor is its recovery told.
  void closed(const std::filesystem::path& file) override;
  // A writer whose bytes still wait counts until they are written.
  void held(const std::filesystem::path& file) override;
  // Dropped audio is told once when it begins and once, with its length,
  // when it ends, and the metadata lists it.
  void dropped(const std::filesystem::path& file, double seconds) override;

 private:
  StateRef m_state;
};

// The call page's notice while the recording fails with the error.
std::string recording_notice(const std::string& error);

}  // namespace zelt::call
