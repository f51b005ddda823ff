#include "base/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

TEST(Process, BriefRunAnswersTheStatusOrThatItStillRuns) {
  using namespace std::chrono_literals;
  EXPECT_EQ(zelt::process::run_briefly("/bin/sh", {"-c", "exit 3"}, 5s).value(), std::optional<int>(3));
  EXPECT_EQ(zelt::process::run_briefly("/bin/sleep", {"1"}, 100ms).value(), std::nullopt);
  EXPECT_FALSE(zelt::process::run_briefly("/nonexistent/program", {}, 100ms));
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
