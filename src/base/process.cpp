#include "base/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zelt::process {
namespace {

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns the child; stdout_fd, when not -1, becomes its standard output.
result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int stdout_fd,
                    int close_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd != -1) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (close_fd != -1) posix_spawn_file_actions_addclose(&actions, close_fd);
  auto argv = make_argv(program, args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(program, args, fds[1], fds[0]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  wait_for(pid.value());
  return out;
}

result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, -1, -1);
  if (!pid) return fail(pid.error());
  std::thread([p = pid.value()] { wait_for(p); }).detach();
  return ok();
}

result<int> run(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, -1, -1);
  if (!pid) return fail(pid.error());
  return wait_for(pid.value());
}

}  // namespace zelt::process
