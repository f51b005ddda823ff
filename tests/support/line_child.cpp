/*
 * Starts a program with pipes on its standard input and output and turns what it prints into a
 * queue of lines. A reader thread splits the output and fills the queue under m_mutex, from which
 * read_line and read_until take. Writing has a mutex of its own, so a write that blocks does not
 * hold up reading. finish() closes the input, reaps the child and then joins the reader.
 */
#include "support/line_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelt::testing {

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it
  // close. The copies that dup2 makes on 0 and 1 do not carry the flag, so they stay open in the
  // child.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must live until the spawn returns.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
  m_reader = std::thread([this] {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file comes once no process holds the write end, which is why this process closed
      // its copy of out[1] after the spawn.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      // One read may bring several lines or part of one: "a\nb\nc" queues "a" and "b" and keeps
      // "c" for the next chunk.
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        m_ready.notify_all();
      }
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_ready.notify_all();
  });
}

LineChild::~LineChild() {
  // After an earlier finish() m_pid is -1, so no signal goes to a process id that was already
  // reaped.
  if (m_pid > 0) ::kill(m_pid, SIGTERM);
  finish();
}

void LineChild::write_line(const std::string& line) {
  std::lock_guard lock(m_write_mutex);
  if (m_in < 0) return;
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the rest is sent in further rounds under the same
  // lock.
  while (left > 0) {
    const ssize_t n = ::write(m_in, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Lines queued before the child ended are still handed out; m_ended only stops the waiting.
  m_ready.wait_for(lock, timeout, [&] { return !m_lines.empty() || m_ended; });
  if (m_lines.empty()) return std::nullopt;
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

std::optional<std::string> LineChild::read_until(const std::function<bool(const std::string&)>& accept,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<void(const std::string&)>& skipped) {
  // One deadline covers the whole search: of 5 seconds, 2 spent on skipped lines leave 3 for the
  // next read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (accept(*line)) return line;
    if (skipped) skipped(*line);
  }
}

void LineChild::finish() {
  if (m_in >= 0) {
    ::close(m_in);
    m_in = -1;
  }
  // The reader keeps draining the output during this wait, so a child that prints a lot at its end
  // does not block on a full pipe. The wait itself has no limit.
  if (m_pid > 0) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_out >= 0) {
    ::close(m_out);
    m_out = -1;
  }
}

std::string double_script(const std::string& name) {
  return std::string(ZELT_TEST_SOURCE_DIR) + "/tests/doubles/" + name;
}

}  // namespace zelt::testing
