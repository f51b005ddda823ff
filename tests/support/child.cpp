#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelt::testing {
namespace {

// Forks on a thread that lasts as long as the test process. The kernel sends
// a child's parent-death signal when the thread that forked it ends, not the
// process: a child forked on a passing thread would die with that thread.
class LastingForker {
 public:
  LastingForker() {
    std::thread([this] { serve(); }).detach();
  }

  pid_t fork(const std::function<void()>& in_child) {
    std::packaged_task<pid_t()> task([&] {
      const pid_t pid = ::fork();
      if (pid == 0) in_child();
      return pid;
    });
    auto forked = task.get_future();
    {
      std::lock_guard lock(m_mutex);
      m_task = &task;
    }
    m_ready.notify_all();
    return forked.get();
  }

 private:
  // The thread never ends: the process's end takes it, and with it its children.
  void serve() {
    for (;;) {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_task != nullptr; });
      (*std::exchange(m_task, nullptr))();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::packaged_task<pid_t()>* m_task = nullptr;
};

pid_t fork_for_the_test(const std::function<void()>& in_child) {
  static std::mutex one_at_a_time;
  static LastingForker* const forker = new LastingForker;  // never destroyed: its thread outlives exit's destructors
  std::lock_guard lock(one_at_a_time);
  return forker->fork(in_child);
}

}  // namespace

Child::Child(const ChildOptions& options) {
  int parent_end = -1;
  int child_end = -1;
  if (options.stderr_to == Stderr::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    parent_end = fds[0];
    child_end = fds[1];
  } else if (options.stderr_to == Stderr::Pty) {
    if (::openpty(&parent_end, &child_end, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(parent_end, F_SETFD, FD_CLOEXEC);
  } else {
    child_end = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = options.args;
  arg_strings.insert(arg_strings.begin(), options.program);
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  m_pid = fork_for_the_test([&] {
    // A group of its own, so that what the child starts ends with it; the
    // kill when the test ends. A parent that ended before the request was
    // made is caught by the check after it.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::dup2(child_end, STDERR_FILENO);
    if (options.stdout_with_stderr) ::dup2(child_end, STDOUT_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::execve(options.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
  // The group exists before anything is sent to it, whichever side runs first.
  if (m_pid > 0) ::setpgid(m_pid, m_pid);
  ::close(child_end);
  m_fd = parent_end;
}

Child::~Child() {
  terminate();
  if (m_fd != -1) ::close(m_fd);
}

void Child::read_some(std::chrono::milliseconds limit) {
  if (m_fd == -1) {
    std::this_thread::sleep_for(limit);
    return;
  }
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(m_fd, buf, sizeof buf);
  if (n > 0) {
    m_err.append(buf, static_cast<size_t>(n));
  } else {
    ::close(m_fd);
    m_fd = -1;
  }
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (m_err.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (m_fd == -1 && m_status)) return false;
    read_some(std::min(left, std::chrono::milliseconds(100)));
    if (m_fd == -1 && !m_status) wait(std::chrono::milliseconds(0));
  }
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!m_status) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    read_some(std::chrono::milliseconds(20));
  }
  while (m_fd != -1 && m_status) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    read_some(std::chrono::milliseconds(0));
  }
  return m_status;
}

void Child::terminate() {
  if (m_pid <= 0) return;
  if (!m_status) {
    ::kill(-m_pid, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(-m_pid, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  // What the child started and left behind in its group goes too.
  ::kill(-m_pid, SIGKILL);
}

}  // namespace zelt::testing
