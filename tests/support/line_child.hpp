// A child process that the test speaks to in lines: a test double started
// with an argument list, its standard input written line by line, its
// standard output read into a queue by a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zelt::testing {

class LineChild {
 public:
  // Starts the program (a path) with the arguments; standard error goes to
  // the test's own standard error.
  LineChild(const std::string& program, const std::vector<std::string>& args);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool running() const { return m_pid > 0; }
  // Any thread may write; lines are never interleaved.
  void write_line(const std::string& line);
  // The next line, or nothing when none came in time or the child ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The first line that the predicate accepts; lines before it are passed
  // to the skipped function (when given) and dropped.
  std::optional<std::string> read_until(const std::function<bool(const std::string&)>& accept,
                                        std::chrono::milliseconds timeout,
                                        const std::function<void(const std::string&)>& skipped = {});
  // Closes the child's input and waits for it to end.
  void finish();

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::mutex m_write_mutex;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_lines;
  bool m_ended = false;
};

// The Debian Python that sees python3-aiortc and python3-aiohttp.
inline const char* system_python() { return "/usr/bin/python3"; }

// The path of a double in the source tree's tests/doubles folder.
std::string double_script(const std::string& name);

}  // namespace zelt::testing
