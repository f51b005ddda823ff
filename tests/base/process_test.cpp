// Child processes: what they inherit, their time limits, and that none of
// them outlives the client.
#include "base/process.hpp"

#include "runtime/runtime.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "zelt/app/exit_work.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zelt::testing::gone_soon;
using zelt::testing::never_ending;
using zelt::testing::pid_in;

// Child modes of this test program (run through /proc/self/exe): a client
// that starts a browser-like child, a piped helper and a tool waited for on
// another thread, and then ends in the way the mode names.
const bool child_mode = [] {
  const char* mode = std::getenv("ZELT_PROCESS_CHILD_MODE");
  const char* dir = std::getenv("ZELT_PROCESS_CHILD_DIR");
  if (!mode || !dir) return false;
  const fs::path folder(dir);
  auto child = zelt::process::Child::start(never_ending(folder, "app").string(), {});
  auto piped = zelt::process::start_piped(never_ending(folder, "piped").string(), {});
  std::thread([folder] { (void)zelt::process::run(never_ending(folder, "tool").string(), {}, 1h); }).detach();
  // Each notes its grandchild first, then itself.
  for (const char* name : {"app", "piped", "tool"}) {
    if (pid_in(folder / (std::string(name) + ".pid")) < 0) std::_Exit(2);
  }
  if (!child || !piped) std::_Exit(2);
  // Never dropped: how the client ends has to end it.
  new zelt::process::Child(std::move(child).value());
  const std::string how = mode;
  if (how == "exit") std::exit(0);
  if (how == "killed") ::raise(SIGKILL);
  if (how == "stuck") {
    // A job that outlasts the exit's limit: the process ends at once,
    // without its exit hooks.
    static std::atomic<bool> running{false};
    boost::asio::post(zelt::runtime::blocking(), [] {
      running = true;
      std::this_thread::sleep_for(1h);
    });
    while (!running) std::this_thread::sleep_for(1ms);
    zelt::app::end_work_or_quit(7, {std::chrono::milliseconds(0), std::chrono::milliseconds(200)});
  }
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

// However the client ends, nothing it started outlives it: its children,
// and what they started in their groups.
TEST(Process, NoChildOutlivesTheClient) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string mode;
    int status;
  };
  const Case cases[] = {
      {"exit", 0},     // an orderly exit
      {"killed", -1},  // SIGKILL: no code of the client runs any more
      {"stuck", 7},    // the exit's limit passed: the process ends without its hooks
  };
  for (const auto& c : cases) {
    zelt::testing::TempDir dir;
    zelt::testing::ScopedEnv mode("ZELT_PROCESS_CHILD_MODE", c.mode.c_str());
    zelt::testing::ScopedEnv folder("ZELT_PROCESS_CHILD_DIR", dir.path().c_str());
    auto client = zelt::process::Child::start(self, {}).value();
    EXPECT_EQ(client.wait_for(60s), std::optional<int>(c.status)) << c.mode;
    for (const char* name : {"app", "piped", "tool"}) {
      EXPECT_TRUE(gone_soon(pid_in(dir / (std::string(name) + ".pid")))) << c.mode << ": " << name;
      EXPECT_TRUE(gone_soon(pid_in(dir / (std::string(name) + ".grandchild")))) << c.mode << ": " << name;
    }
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
