#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace zelt::process {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ------------------------------------------------------------ registry

// The children not yet reaped, each with the signal that ends its group when
// the client exits: tools are killed, a browser is asked to close.
struct Registry {
  std::mutex mutex;
  std::map<pid_t, int> running;  // guarded by mutex
};

// Never destroyed: the exit hook runs while other statics are being torn down.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// How long a browser is given at exit to close before it is killed.
constexpr auto kExitGrace = 500ms;

bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

void end_all_at_exit() {
  auto& r = registry();
  std::vector<pid_t> asked;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& [pid, signal] : r.running) {
      ::kill(-pid, signal);
      ::kill(pid, signal);
      if (signal != SIGKILL) asked.push_back(pid);
    }
  }
  if (asked.empty()) return;
  const auto until = Clock::now() + kExitGrace;
  while (Clock::now() < until && !std::all_of(asked.begin(), asked.end(), has_ended)) std::this_thread::sleep_for(10ms);
  // Whatever has not heeded the request is killed; a group whose leader
  // was reaped meanwhile is no longer ours to signal.
  std::lock_guard lock(r.mutex);
  for (const pid_t pid : asked) {
    if (!r.running.count(pid)) continue;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void enlist(pid_t pid, int signal) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    registry();
    std::atexit(end_all_at_exit);
  });
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.running[pid] = signal;
}

bool delist(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running.erase(pid) > 0;
}

bool listed(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running.count(pid) > 0;
}

// ------------------------------------------------------------ spawning

// A descriptor that owns itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Descriptors handed to the child are kept above the standard three, so
// that placing one of them on 0, 1 or 2 never overwrites another.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd read_end(above_standard(fds[0]));
  Fd write_end(above_standard(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return fail(std::strerror(EMFILE));
  return std::make_pair(std::move(read_end), std::move(write_end));
}

result<Fd> open_null(int flags) {
  Fd fd(above_standard(::open("/dev/null", flags | O_CLOEXEC)));
  if (fd.get() < 0) return fail(std::strerror(errno));
  return fd;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

enum class Mode {
  Guarded,     // a process group of its own, ended by its guard when the client dies
  HandedOver,  // a session of its own, reparented away from the client
};

// The client's life line: a pipe whose writing end only the client holds
// (close-on-exec, and closed by every guard). Its reading end sees the end
// of the stream once the client is gone, however it ended: a kill, a crash,
// an exit that skipped every hook.
struct LifeLine {
  int read = -1;
  int write = -1;
};

const LifeLine& life_line() {
  static const LifeLine line = [] {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return LifeLine{};
    return LifeLine{above_standard(fds[0]), above_standard(fds[1])};
  }();
  return line;
}

struct Plan {
  const char* path = nullptr;
  char** argv = nullptr;
  int in = -1;
  int out = -1;
  int err = -1;  // -1: the client's own standard error
  int report = -1;
  Mode mode = Mode::Guarded;
  LifeLine life;
  int signal_at_exit = SIGKILL;
  // A hand-over that is watched: the go-between writes the program's wait
  // status here when it ends within the seconds.
  int watch = -1;
  unsigned watch_seconds = 0;
};

// Closes every descriptor from `first` on except the two to keep (-1 for
// none); async-signal-safe.
void close_from(int first, int keep, int also_keep = -1) {
  auto close_range = [](long from, long to) {
    if (from > to) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
    for (long fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  long from = first;
  for (const int kept : {std::min(keep, also_keep), std::max(keep, also_keep)}) {
    if (kept < from) continue;
    close_range(from, kept - 1L);
    from = kept + 1L;
  }
  close_range(from, static_cast<long>(~0U));
}

// The child's side between fork and exec: only async-signal-safe calls. A
// failure is reported through the report pipe as the errno value.
[[noreturn]] void report_and_exit(int report, int error) {
  [[maybe_unused]] const auto said = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The program itself, in its group: its standard streams in place, nothing
// else inherited, then the program.
[[noreturn]] void run_program(const Plan& plan) {
  const auto give_up = [&](int error) { report_and_exit(plan.report, error); };
  if (::dup2(plan.in, STDIN_FILENO) < 0 || ::dup2(plan.out, STDOUT_FILENO) < 0) give_up(errno);
  if (plan.err >= 0 && ::dup2(plan.err, STDERR_FILENO) < 0) give_up(errno);
  // Only the standard three are inherited: not every library opens its
  // sockets close-on-exec, and a listening socket left open in a browser
  // would keep accepting (and never answering) connections.
  close_from(STDERR_FILENO + 1, plan.report);
  ::execve(plan.path, plan.argv, environ);
  report_and_exit(plan.report, errno);
}

// The guard's answer when its program has ended: the same exit status, or
// an end by a signal (which the client reads as such, whatever signal).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::kill(::getpid(), SIGKILL);
  ::_exit(127);
}

// The client is gone: the group is asked to end with the signal its owner
// chose for the client's exit, given the exit's grace when that is a
// request, and then killed, the guard with it.
[[noreturn]] void end_group(pid_t program, int pidfd, int signal) {
  ::kill(0, signal);
  if (signal != SIGKILL) {
    int status = 0;
    for (int waited = 0; waited < static_cast<int>(kExitGrace.count()); waited += 10) {
      if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 10) > 0) break;
      } else {
        if (::waitpid(program, &status, WNOHANG) == program) break;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(127);
}

// The guard: the leader of the child's group and the parent of its program.
// It stands for the program towards the client (it ends when the program
// ends, with its status) and ends the whole group when the client is gone,
// so that nothing the client started, nor what that started in turn,
// outlives it. It is a copy of the client that never executes anything:
// async-signal-safe calls only.
[[noreturn]] void guard(const Plan& plan) {
  const auto give_up = [&](int error) { report_and_exit(plan.report, error); };
  // The group's end is asked with SIGTERM, which the guard outlives (it
  // ends with its program), while the program gets it as it is.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, nullptr);
  const pid_t program = ::_Fork();
  if (program < 0) give_up(errno);
  if (program == 0) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &default_action, nullptr);
    run_program(plan);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  close_from(0, plan.life.read, pidfd);
  for (;;) {
    pollfd watch[2] = {{plan.life.read, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (an old kernel) the program is looked at ten times a second.
    const int ready = ::poll(watch, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) end_as(status);
    if (ready > 0 && watch[0].revents != 0) {
      char byte = 0;
      const ssize_t n = ::read(plan.life.read, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) end_group(program, pidfd, plan.signal_at_exit);
    }
  }
}

// The go-between of a watched hand-over, between fork and exec: waits for
// the program until the alarm, which ends the go-between by its default
// action, and then writes the program's wait status into the watch pipe.
[[noreturn]] void watch_and_exit(const Plan& plan, pid_t program) {
  ::close(plan.report);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGALRM, &default_action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(plan.watch_seconds);
  int status = 0;
  pid_t ended = -1;
  while ((ended = ::waitpid(program, &status, 0)) == -1 && errno == EINTR) {
  }
  if (ended == program) {
    [[maybe_unused]] const auto said = ::write(plan.watch, &status, sizeof status);
  }
  ::_exit(0);
}

[[noreturn]] void become(const Plan& plan) {
  const auto give_up = [&](int error) { report_and_exit(plan.report, error); };
  if (plan.life.write >= 0) ::close(plan.life.write);
  if (plan.mode == Mode::HandedOver) {
    if (::setsid() < 0) give_up(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) give_up(errno);
    if (grandchild > 0) {
      if (plan.watch >= 0) watch_and_exit(plan, grandchild);
      ::_exit(0);
    }
  } else if (::setpgid(0, 0) != 0) {
    give_up(errno);
  }
  // A signal blocked or ignored by the client is not the child's business.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);

  if (plan.mode == Mode::HandedOver) run_program(plan);
  guard(plan);
}

// Reads one int that a child wrote whole into the pipe; false when the pipe
// closed before.
bool read_int(int fd, int& value) {
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts the child with the given ends of its standard streams (closed here
// in the client) and lists it, unless it is handed over.
result<Spawned> spawn(const std::string& program, bool search_path, const std::vector<std::string>& args, Fd in,
                      Fd out, Fd err, Mode mode, int signal_at_exit, int watch = -1, unsigned watch_seconds = 0) {
  const auto path = search_path ? find_program(program) : std::optional<std::string>(program);
  if (!path) return fail(std::strerror(ENOENT));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  BOOST_OUTCOME_TRY(auto report, make_pipe());

  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.in = in.get();
  plan.out = out.get();
  plan.err = err.get();
  plan.report = report.second.get();
  plan.mode = mode;
  plan.signal_at_exit = signal_at_exit;
  plan.watch = watch;
  plan.watch_seconds = watch_seconds;
  if (mode == Mode::Guarded) {
    plan.life = life_line();
    if (plan.life.read < 0 || plan.life.write < 0) return fail(std::strerror(EMFILE));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0) become(plan);
  if (mode != Mode::HandedOver) enlist(pid, signal_at_exit);
  in.reset();
  out.reset();
  err.reset();
  report.second.reset();

  // The report pipe closes at the exec; an errno value before that means
  // the program did not start.
  int error = 0;
  const bool failed = read_int(report.first.get(), error);
  if (mode == Mode::HandedOver || failed) {
    // The go-between of a hand-over (at once, or once it has watched the
    // program), or a child that failed before its program ran, ends.
    if (mode != Mode::HandedOver) delist(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (failed) return fail(std::strerror(error));
    return Spawned{pid, -1};
  }
  return Spawned{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
}

// ------------------------------------------------------------ waiting

int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Waits until the child has ended, without reaping it (so its pid and group
// stay its own and may still be signalled); false when the deadline came
// first.
bool ended_by(pid_t pid, int pidfd, Clock::time_point deadline) {
  for (;;) {
    if (pidfd >= 0) {
      pollfd watch{pidfd, POLLIN, 0};
      const int ready = ::poll(&watch, 1, poll_timeout(deadline));
      if (ready > 0) return true;
      if (ready == 0 && Clock::now() >= deadline) return false;
      if (ready == 0 || errno == EINTR) continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno != EINTR) {
      return true;  // nothing left to wait for
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Takes the ended child off the list, then reaps it: its exit status, -1
// for a signal.
int reap(pid_t pid) {
  delist(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void signal_group(pid_t pid, int signal) {
  ::kill(-pid, signal);
  ::kill(pid, signal);
}

// Kills the child's group and reaps the child.
void kill_group(pid_t pid, int pidfd) {
  signal_group(pid, SIGKILL);
  ended_by(pid, pidfd, Clock::time_point::max());
  reap(pid);
}

std::string overdue(const std::string& program, std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return program + ": не завершился за " + std::to_string(seconds) + " с";
}

// Reads the pipe to its end before the deadline; false on time-out or when
// the output grew too long.
bool read_until(int fd, std::string& out, Clock::time_point deadline) {
  char buffer[8192];
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() + static_cast<size_t>(n) > kOutputLimit) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// ------------------------------------------------------------ tools

result<int> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  BOOST_OUTCOME_TRY(auto in, open_null(O_RDONLY));
  BOOST_OUTCOME_TRY(auto out, open_null(O_WRONLY));
  BOOST_OUTCOME_TRY(auto child, spawn(program, true, args, std::move(in), std::move(out), Fd(), Mode::Guarded, SIGKILL));
  Fd pidfd(child.pidfd);
  if (!ended_by(child.pid, pidfd.get(), deadline)) {
    kill_group(child.pid, pidfd.get());
    return fail(overdue(program, limit));
  }
  return reap(child.pid);
}

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto in = open_null(O_RDONLY);
  auto pipe = make_pipe();
  if (!in || !pipe) return std::nullopt;
  auto child = spawn(program, true, args, std::move(in).value(), std::move(pipe.value().second), Fd(),
                     Mode::Guarded, SIGKILL);
  if (!child) return std::nullopt;
  const pid_t pid = child.value().pid;
  Fd pidfd(child.value().pidfd);
  std::string text;
  if (!read_until(pipe.value().first.get(), text, deadline) || !ended_by(pid, pidfd.get(), deadline)) {
    kill_group(pid, pidfd.get());
    return std::nullopt;
  }
  reap(pid);
  return text;
}

result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  BOOST_OUTCOME_TRY(auto in, open_null(O_RDONLY));
  BOOST_OUTCOME_TRY(auto out, open_null(O_WRONLY));
  BOOST_OUTCOME_TRY(spawn(program, true, args, std::move(in), std::move(out), Fd(), Mode::HandedOver, 0));
  return ok();
}

result<std::optional<int>> start_detached_watched(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  BOOST_OUTCOME_TRY(auto in, open_null(O_RDONLY));
  BOOST_OUTCOME_TRY(auto out, open_null(O_WRONLY));
  BOOST_OUTCOME_TRY(auto watch, make_pipe());
  const auto seconds = static_cast<unsigned>(std::clamp<int64_t>((limit.count() + 999) / 1000, 1, 3600));
  // Returns once the go-between has gone: the program ended, or the limit passed.
  BOOST_OUTCOME_TRY(spawn(program, true, args, std::move(in), std::move(out), Fd(), Mode::HandedOver, 0,
                          watch.second.get(), seconds));
  watch.second.reset();
  int status = 0;
  if (!read_int(watch.first.get(), status)) return std::optional<int>();
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// ------------------------------------------------------------ children beside the client

result<Child> Child::start(const std::string& program, const std::vector<std::string>& args) {
  BOOST_OUTCOME_TRY(auto in, open_null(O_RDONLY));
  BOOST_OUTCOME_TRY(auto out, open_null(O_WRONLY));
  // At the client's end (its exit, or its guard's watch) it is asked to
  // close (a browser keeps its profile whole) before it is killed.
  BOOST_OUTCOME_TRY(auto child, spawn(program, true, args, std::move(in), std::move(out), Fd(), Mode::Guarded, SIGTERM));
  return Child(child.pid, child.pidfd);
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) kill_group(m_pid, m_pidfd);
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::exchange(other.m_pidfd, -1);
  }
  return *this;
}

Child::~Child() {
  if (running()) kill_group(m_pid, m_pidfd);
  release();
}

void Child::release() {
  if (m_pidfd >= 0) ::close(m_pidfd);
  m_pidfd = -1;
  m_pid = -1;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (!running()) return std::nullopt;
  if (!ended_by(m_pid, m_pidfd, Clock::now() + limit)) return std::nullopt;
  const int status = reap(m_pid);
  release();
  return status;
}

void Child::end(std::chrono::milliseconds grace) {
  if (!running()) return;
  signal_group(m_pid, SIGTERM);
  if (ended_by(m_pid, m_pidfd, Clock::now() + grace)) {
    reap(m_pid);
  } else {
    kill_group(m_pid, m_pidfd);
  }
  release();
}

// ------------------------------------------------------------ piped children

result<PipedChild> start_piped(const std::string& path, const std::vector<std::string>& args) {
  BOOST_OUTCOME_TRY(auto in, make_pipe());
  BOOST_OUTCOME_TRY(auto out, make_pipe());
  BOOST_OUTCOME_TRY(auto err, make_pipe());
  BOOST_OUTCOME_TRY(auto child, spawn(path, false, args, std::move(in.first), std::move(out.second),
                                      std::move(err.second), Mode::Guarded, SIGKILL));
  if (child.pidfd >= 0) ::close(child.pidfd);
  return PipedChild{child.pid, in.second.release(), out.first.release(), err.first.release()};
}

void kill_and_reap(int pid) {
  if (pid <= 0 || !listed(pid)) return;
  signal_group(pid, SIGKILL);
  reap(pid);
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

size_t running_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running.size();
}

}  // namespace zelt::process
