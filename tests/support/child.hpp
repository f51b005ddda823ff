// A child process for tests: the client binary or a test double, started with
// an argument list and a chosen environment and standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelt::testing {

enum class Stderr { Pipe, DevNull, Pty };

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment of the child
  Stderr stderr_to = Stderr::Pipe;
  // Standard output goes where standard error goes (else it is the test's own).
  bool stdout_with_stderr = false;
};

// Every child runs in a process group of its own and is killed, with that
// group, when the test ends, however it ends: by its own end, a time-out's
// kill or a signal. Nothing a test starts outlives it.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the exit; the status, or nothing after the time limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Reads standard error (pipe or pty) until the text appears, the stream ends or the time passes.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit);
  const std::string& stderr_text() const { return m_err; }
  pid_t pid() const { return m_pid; }
  // Ends the child's process group: a polite request first, then a kill.
  void terminate();

 private:
  void read_some(std::chrono::milliseconds limit);
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_err;
  std::optional<int> m_status;
};

}  // namespace zelt::testing
