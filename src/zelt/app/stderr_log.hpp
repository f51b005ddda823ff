// The standard-error log "kimur.log": when the client is started without a
// terminal (standard error is a character device such as /dev/null), its
// standard error goes to a file in the log directory.
#pragma once

namespace zelt::app {

// Every failure is silent: standard error then stays where it was.
void redirect_log_to_file();

inline constexpr unsigned long long kStderrLogLimit = 5ull * 1024 * 1024;

}  // namespace zelt::app
