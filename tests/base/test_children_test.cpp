// The processes a test starts (its display server and window manager, the
// doubles' and tools' processes) end with the test, however the test ends:
// a test killed by its time-out must not leave them running for hours.
#include "support/child.hpp"
#include "support/private_display.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zelt::testing::Child;
using zelt::testing::ChildOptions;
using zelt::testing::Stderr;

// Run by the test below as a test process of its own: it starts a private
// display and a child, says their pids and waits to be killed.
TEST(TestChildren, DISABLED_StandInThatIsKilled) {
  auto& display = zelt::testing::private_display();
  ASSERT_EQ(display.start(), std::nullopt);
  Child sleeper(ChildOptions{"/bin/sleep", {"600"}, {}, Stderr::DevNull});
  std::fprintf(stderr, "pids %d %d %d\n", display.server_pid(), display.manager_pid(), sleeper.pid());
  std::fflush(stderr);
  std::this_thread::sleep_for(600s);
}

TEST(TestChildren, EndWithATestThatIsKilled) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Child test(ChildOptions{self,
                          {"--gtest_filter=TestChildren.DISABLED_StandInThatIsKilled", "--gtest_also_run_disabled_tests"},
                          {{"PATH", "/usr/bin:/bin"}},
                          Stderr::Pipe});
  ASSERT_TRUE(test.wait_for_stderr("\n", 60s)) << test.stderr_text();
  std::istringstream said(test.stderr_text().substr(test.stderr_text().find("pids ") + 5));
  pid_t server = 0, manager = 0, sleeper = 0;
  ASSERT_TRUE(said >> server >> manager >> sleeper) << test.stderr_text();
  for (pid_t pid : {server, manager, sleeper}) ASSERT_TRUE(zelt::testing::alive(pid)) << pid;

  ::kill(test.pid(), SIGKILL);
  ASSERT_TRUE(test.wait(20s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (pid_t pid : {server, manager, sleeper}) {
    while (zelt::testing::alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(zelt::testing::alive(pid)) << pid;
  }
}

}  // namespace
