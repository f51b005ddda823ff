// Child processes: what they inherit, their time limits, and that none of
// them outlives the client.
#include "base/process.hpp"

#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(int pid) { return zelt::testing::running(pid); }

bool gone_soon(int pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// The pid a stand-in wrote into the file, once it has.
int pid_in(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A stand-in program that never ends: it starts a grandchild in its group,
// notes both pids and waits for ever, deaf to SIGTERM.
fs::path never_ending(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  std::ofstream(file) << "#!/bin/sh\ntrap '' TERM\n/bin/sleep 1000 &\necho $! > \"" << (dir / (name + ".grandchild")).string()
                      << "\"\necho $$ > \"" << (dir / (name + ".pid")).string() << "\"\nwhile :; do /bin/sleep 1; done\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// Child modes of this test program (run through /proc/self/exe): start
// children and then exit, or wait to be killed.
const bool child_mode = [] {
  const char* mode = std::getenv("ZELT_PROCESS_CHILD_MODE");
  const char* dir = std::getenv("ZELT_PROCESS_CHILD_DIR");
  if (!mode || !dir) return false;
  const fs::path folder(dir);
  if (std::string(mode) == "exit") {
    // A browser-like child, a piped helper and a tool waited for on another
    // thread: the exit ends them all.
    auto child = zelt::process::Child::start(never_ending(folder, "app").string(), {});
    auto piped = zelt::process::start_piped(never_ending(folder, "piped").string(), {});
    std::thread([folder] { (void)zelt::process::run(never_ending(folder, "tool").string(), {}, 1h); }).detach();
    if (!child || !piped || pid_in(folder / "tool.pid") < 0) std::_Exit(2);
    // Never dropped: the exit alone has to end it.
    new zelt::process::Child(std::move(child).value());
    std::printf("started\n");
    std::fflush(stdout);
    std::exit(0);
  }
  // "killed": a tool waited for when the client is killed dies with it.
  (void)zelt::process::run(never_ending(folder, "tool").string(), {}, 1h);
  std::_Exit(3);
}();

// A child gets standard input, output and error and nothing else, even
// where the client holds descriptors that are not close-on-exec (a library's
// socket, a pipe).
TEST(Process, ChildrenInheritOnlyTheStandardDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const auto listed = zelt::process::output("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(listener);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "0\n1\n2\n");
}

TEST(Process, ToolsAnswerTheirStatusOrWhyTheyFailed) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{"-c", "exit 3"}, 3}, {{"-c", "exit 0"}, 0}, {{"-c", "kill -9 $$"}, -1}};
  for (const auto& c : cases) EXPECT_EQ(zelt::process::run("/bin/sh", c.args, 10s).value(), c.status) << c.args[1];
  EXPECT_EQ(zelt::process::run("/nonexistent/program", {}, 10s).error(), "No such file or directory");
  EXPECT_EQ(zelt::process::run("no-such-program-on-the-path", {}, 10s).error(), "No such file or directory");
  EXPECT_EQ(zelt::process::output("/bin/sh", {"-c", "echo one; exit 4"}, 10s), std::optional<std::string>("one\n"));
  EXPECT_EQ(zelt::process::running_children(), 0u);
}

// A tool that never ends (a conversion stuck on a FIFO) is ended at its
// limit with everything it started, and the caller gets an error.
TEST(Process, AToolThatNeverEndsIsEndedWithItsGroupAtItsLimit) {
  zelt::testing::TempDir dir;
  never_ending(dir.path(), "ffmpeg");
  const std::string path = dir.path().string() + ":/usr/bin:/bin";
  zelt::testing::ScopedEnv on_path("PATH", path.c_str());

  const auto ran = zelt::process::run("ffmpeg", {"-i", "x.m4a"}, 300ms);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "ffmpeg: не завершился за 1 с");
  EXPECT_TRUE(gone_soon(pid_in(dir / "ffmpeg.pid")));
  EXPECT_TRUE(gone_soon(pid_in(dir / "ffmpeg.grandchild")));

  fs::remove(dir / "ffmpeg.pid");
  fs::remove(dir / "ffmpeg.grandchild");
  EXPECT_EQ(zelt::process::output("ffmpeg", {}, 300ms), std::nullopt);
  EXPECT_TRUE(gone_soon(pid_in(dir / "ffmpeg.pid")));
  EXPECT_TRUE(gone_soon(pid_in(dir / "ffmpeg.grandchild")));
  EXPECT_EQ(zelt::process::running_children(), 0u);
}

// A child beside the client (a browser window) runs until its owner ends
// it; one that does not heed the request is killed after the grace.
TEST(Process, AChildBesideTheClientEndsWhenItsOwnerEndsIt) {
  zelt::testing::TempDir dir;
  auto quick = zelt::process::Child::start("/bin/sh", {"-c", "exit 5"}).value();
  EXPECT_EQ(quick.wait_for(10s), std::optional<int>(5));
  EXPECT_FALSE(quick.running());

  auto child = zelt::process::Child::start(never_ending(dir.path(), "browser").string(), {}).value();
  EXPECT_EQ(child.wait_for(100ms), std::nullopt);
  EXPECT_EQ(zelt::process::running_children(), 1u);
  const int grandchild = pid_in(dir / "browser.grandchild");
  child.end(200ms);
  EXPECT_FALSE(child.running());
  EXPECT_TRUE(gone_soon(pid_in(dir / "browser.pid")));
  EXPECT_TRUE(gone_soon(grandchild));
  EXPECT_EQ(zelt::process::running_children(), 0u);
}

// An opener is handed to the desktop: it runs in a session of its own and
// is not the client's child, so what it opens outlives the client.
TEST(Process, AnOpenerIsHandedToTheDesktop) {
  zelt::testing::TempDir dir;
  const fs::path noted = dir / "noted";
  ASSERT_TRUE(zelt::process::start_detached(
      "/bin/sh", {"-c", "echo $PPID $(cut -d' ' -f6 /proc/$$/stat) > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", noted.string()}));
  int parent = 0;
  int session = 0;
  for (int i = 0; i < 500 && !fs::exists(noted); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream(noted) >> parent >> session;
  EXPECT_GT(parent, 0);
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(zelt::process::running_children(), 0u);
  EXPECT_FALSE(zelt::process::start_detached("/nonexistent/opener", {}));
}

// A watched opener answers its status when it ends within the limit (an
// opener that finds nothing to open with); one that still runs then (it
// keeps what it opened in the foreground) goes on by itself.
TEST(Process, AWatchedOpenerAnswersItsStatusOrGoesOnByItself) {
  struct Case {
    const char* script;
    std::optional<int> status;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(zelt::process::start_detached_watched("/bin/sh", {"-c", c.script}, 10s).value(), c.status) << c.script;
  }
  zelt::testing::TempDir dir;
  const fs::path noted = dir / "pid";
  const auto watched = zelt::process::start_detached_watched(
      "/bin/sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec /bin/sleep 60", noted.string()}, 1s);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched.value(), std::nullopt);
  const int opener = pid_in(noted);
  ASSERT_GT(opener, 0);
  EXPECT_TRUE(alive(opener));
  ::kill(opener, SIGKILL);
  EXPECT_TRUE(gone_soon(opener));
  EXPECT_EQ(zelt::process::running_children(), 0u);
  EXPECT_EQ(zelt::process::start_detached_watched("/nonexistent/opener", {}, 1s).error(), "No such file or directory");
}

TEST(Process, NoChildOutlivesTheClient) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  {
    // The client exits: every child it started is ended.
    zelt::testing::TempDir dir;
    zelt::testing::ScopedEnv mode("ZELT_PROCESS_CHILD_MODE", "exit");
    zelt::testing::ScopedEnv folder("ZELT_PROCESS_CHILD_DIR", dir.path().c_str());
    EXPECT_EQ(zelt::process::output(self, {}, 30s), std::optional<std::string>("started\n"));
    for (const char* name : {"app", "piped", "tool"}) {
      EXPECT_TRUE(gone_soon(pid_in(dir / (std::string(name) + ".pid")))) << name;
      EXPECT_TRUE(gone_soon(pid_in(dir / (std::string(name) + ".grandchild")))) << name;
    }
  }
  {
    // The client is killed: the tool it waited for dies with it.
    zelt::testing::TempDir dir;
    zelt::testing::ScopedEnv mode("ZELT_PROCESS_CHILD_MODE", "killed");
    zelt::testing::ScopedEnv folder("ZELT_PROCESS_CHILD_DIR", dir.path().c_str());
    auto client = zelt::process::Child::start(self, {}).value();
    const int tool = pid_in(dir / "tool.pid");
    ASSERT_GT(tool, 0);
    ::kill(client.pid(), SIGKILL);
    EXPECT_EQ(client.wait_for(10s), std::optional<int>(-1));
    EXPECT_TRUE(gone_soon(tool));
    ::kill(pid_in(dir / "tool.grandchild"), SIGKILL);
  }
}

TEST(Process, CloseOnExecMarksTheDescriptor) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(zelt::process::close_on_exec(fd));
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  EXPECT_FALSE(zelt::process::close_on_exec(fd));
}

}  // namespace
