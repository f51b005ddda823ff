/*
 * Runs a Python script as a child and trades JSON lines with it over two pipes. The constructor
 * returns only after the child's first line has arrived and been parsed. After that, each
 * command() writes one line and waits for one back, through the same read_line() and its buffer.
 * The destructor closes the child's input as the signal to end, and kills it if it lingers.
 */
#include "support/double_process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelt::testing {

DoubleProcess::DoubleProcess(const std::string& script, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Neither end leaks into other children: the double ends when this
  // process's end of its input closes, also when the test dies.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not inherit close-on-exec, so they survive into Python while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);

  std::vector<std::string> argv_text = {"/usr/bin/python3", script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `argv_text` is complete, since growing it could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // While this process held the write end, read_line() would never see the end of the stream when
  // the double exits.
  close(from_child[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn python3");
  m_in = fdopen(to_child[1], "w");
  m_out = from_child[0];
  m_hello = nlohmann::json::parse(read_line());
}

DoubleProcess::~DoubleProcess() {
  if (m_in) fclose(m_in);  // the double ends at the end of its input
  if (m_pid > 0) {
    int status = 0;
    // 200 tries 10 ms apart give the double about 2 seconds to end by itself.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      usleep(10000);
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_out >= 0) close(m_out);
}

std::string DoubleProcess::read_line() {
  // A double that stops answering fails the test after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // One read may bring several lines. After "a\nb\n" this returns "a" and keeps "b\n", which the
    // next call returns without polling.
    if (auto end = m_buffer.find('\n'); end != std::string::npos) {
      std::string line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{m_out, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("the double did not answer within 20 s");
    }
    char chunk[4096];
    const ssize_t n = ::read(m_out, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the double ended");
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json DoubleProcess::command(const nlohmann::json& command) {
  // Held from the write to the reply, so that concurrent callers each get the answer to their own
  // command.
  std::lock_guard lock(m_mutex);
  const std::string text = command.dump() + "\n";
  fwrite(text.data(), 1, text.size(), m_in);
  // Without the flush the command could stay in the stdio buffer while both sides wait.
  fflush(m_in);
  return nlohmann::json::parse(read_line());
}

}  // namespace zelt::testing

