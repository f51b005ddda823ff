// The end of the process's work before it exits: what must not be cut short
// (a call that is still ending, the last write and the conversion of its
// recording) is waited for, then the runtime's threads and the media
// engine's pipelines stop, so that no thread of ours or of a library runs
// while the process tears down.
#pragma once

#include <chrono>

namespace zelt::app {

struct ExitLimits {
  // Calls that are ending and recordings that are being finished; a
  // conversion cut off here is finished by the next start.
  std::chrono::milliseconds finishing{30'000};
  // The threads, once nothing is waited for any more.
  std::chrono::milliseconds stopping{5'000};
};

// Waits and stops, once: later calls answer the first call's outcome. False
// when a thread still ran at its deadline; the process must then end at once
// (end_work_or_quit), without running the destructors that would unload
// code from under that thread.
bool end_work(const ExitLimits& limits = {});

// end_work; when it fails, the process ends here with the status.
void end_work_or_quit(int status, const ExitLimits& limits = {});

}  // namespace zelt::app
