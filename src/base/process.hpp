// Child processes, always started with an argument list, never through a
// shell.
//
// Every child runs in a process group of its own and has a time limit suited
// to its job: a tool is waited for at most its limit and then ended with its
// group; a child that runs beside the client (a browser window, the capture
// helper) ends when its owner ends it. Until a child has been reaped it is
// listed in a process-wide registry, and when the client exits every listed
// group is ended. The group is led by a small guard process, the child's
// stand-in towards the client (it ends when the program ends, with its
// status), which ends the whole group once the client is gone however it
// ended (killed, crashed, or exited without its hooks), so that no child
// outlives the client, nor anything a child started in its group.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelt::process {

// The limit of a tool whose caller names none: a conversion of a long
// recording takes about a minute.
inline constexpr std::chrono::milliseconds kToolLimit = std::chrono::minutes(5);
// The most a tool's standard output may hold for output().
inline constexpr size_t kOutputLimit = size_t{16} << 20;

// Runs the program (a path, or a name found through PATH) with standard
// input and output on /dev/null and waits at most the limit: its exit status
// (-1 when a signal ended it), or an error: the system's text when it could
// not start, "{program}: не завершился за {} с" when the limit passed (its
// group is then ended).
result<int> run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = kToolLimit);

// Runs the program the same way, answering what it wrote on its standard
// output; the exit status is not looked at. Nothing when it could not start,
// did not end within the limit (its group is then ended) or wrote more than
// kOutputLimit bytes.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = kToolLimit);

// Hands the program to the desktop (an opener such as xdg-open): it starts
// in a session of its own and is no child of the client's, since what it
// opens belongs to the user and outlives the client. The error text says why
// it could not start.
result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// Hands the program to the desktop as start_detached does and watches it for
// at most the limit (whole seconds, at least one): its exit status (-1 when a
// signal ended it) when it ended within the limit, nothing when it still runs
// then and goes on by itself. An opener that finds nothing to open with says
// so at once by its status; one that keeps what it opened in the foreground
// still runs at the limit. Blocks for as long as it watches.
result<std::optional<int>> start_detached_watched(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit);

// A child that runs beside the client until its owner ends it (or the client
// exits). Move-only; dropping a running child ends it.
class Child {
 public:
  // Starts the program (a path, or a name found through PATH) with standard
  // input and output on /dev/null.
  static result<Child> start(const std::string& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Waits at most the limit: the exit status (-1 for a signal) once it has
  // ended (it is then reaped), nothing while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Asks its group to end (SIGTERM), kills the group after the grace and
  // reaps it. Nothing when it has ended already.
  void end(std::chrono::milliseconds grace);
  bool running() const { return m_pid > 0; }

 private:
  Child(int pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
  void release();

  int m_pid = -1;
  int m_pidfd = -1;
};

// A child started with its three standard streams as pipes, in a process
// group of its own (so that killing the group also ends what it started).
struct PipedChild {
  int pid = -1;  // the leader of its group (it stands for the program)
  int in = -1;   // the child's standard input (our writing end)
  int out = -1;  // the child's standard output (our reading end)
  int err = -1;  // the child's standard error (our reading end)
};

// Starts the program at exactly this path (no PATH search); the error text
// is the system's. All descriptors returned are close-on-exec. The child
// runs until kill_and_reap (or the client's exit).
result<PipedChild> start_piped(const std::string& path, const std::vector<std::string>& args);

// Kills the child's process group and reaps the child; nothing for a pid
// that is not a running child of start_piped.
void kill_and_reap(int pid);

// Marks the descriptor close-on-exec; false (errno set) when that failed.
bool close_on_exec(int fd);

// The number of children listed as running (for tests).
size_t running_children();

}  // namespace zelt::process
