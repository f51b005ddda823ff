// Child processes, always started with an argument list, never through a shell.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelt::process {

// Runs the program (a path, or a name found through PATH) with the arguments,
// waits for it and answers its standard output; nothing when it cannot start.
// The exit status is not looked at.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args);

// Starts the program without waiting for it (the child is reaped in the
// background); the error text says why it could not start.
result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// Starts the program and waits at most the limit for it to end: answers its
// exit status (-1 when killed by a signal), nothing when it is still running
// (it is then reaped in the background), or the error text of a failed start.
result<std::optional<int>> run_briefly(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

// Runs the program and waits for it; answers its exit status (-1 when killed
// by a signal) or the error text of a failed start.
result<int> run(const std::string& program, const std::vector<std::string>& args);

// A child started with its three standard streams as pipes, in a process
// group of its own (so that killing the group also ends what it started).
struct PipedChild {
  int pid = -1;
  int in = -1;   // the child's standard input (our writing end)
  int out = -1;  // the child's standard output (our reading end)
  int err = -1;  // the child's standard error (our reading end)
};

// Starts the program at exactly this path (no PATH search); the error text
// is the system's. All descriptors returned are close-on-exec.
result<PipedChild> start_piped(const std::string& path, const std::vector<std::string>& args);

// Kills the child's process group and reaps the child (errors ignored).
void kill_and_reap(int pid);

// Marks the descriptor close-on-exec; false (errno set) when that failed.
bool close_on_exec(int fd);

}  // namespace zelt::process
