// The standard-error log "kimur.log" of a client started without a terminal:
// something other than a plain file in its place is never written through nor
// waited on.
#include "zelt/app/stderr_log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using zelt::testing::read_file;
using zelt::testing::TempDir;

// Runs the redirection in a child whose standard error is /dev/null, as for a
// client started from the desktop; true when the child ended in time.
bool redirect_in_child(const std::filesystem::path& home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::setenv("HOME", home.c_str(), 1);
    zelt::app::redirect_log_to_file();
    ::_exit(0);
  }
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(StderrLog, ALinkOrFifoInPlaceOfTheLogIsLeftAlone) {
  enum class Kind { Link, DanglingLink, Fifo };
  for (const Kind kind : {Kind::Link, Kind::DanglingLink, Kind::Fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir home;
    const auto dir = home.path() / "Library/Logs" / "Кимур Zelt";
    const auto log = dir / "kimur.log";
    const auto outside = home.path() / "outside.txt";
    std::filesystem::create_directories(dir);
    if (kind == Kind::Link) {
      zelt::testing::write_file(outside, "чужое\n");
    }
    if (kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, log);
    }

    EXPECT_TRUE(redirect_in_child(home.path())) << "the start-up waited on the log";
    if (kind == Kind::Link) {
      EXPECT_EQ(read_file(outside), "чужое\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(outside));
    }
  }
}

// A link in place of the log folder is not followed: no "kimur.log" appears
// in the folder it points to, and a large one there is not moved aside.
TEST(StderrLog, ALinkInPlaceOfTheLogFolderIsNotFollowed) {
  TempDir home;
  const auto outside = home.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home.path() / "Library/Logs");
  std::filesystem::create_directory_symlink(outside, home.path() / "Library/Logs" / "Кимур Zelt");
  zelt::testing::write_file(outside / "kimur.log", std::string(zelt::app::kStderrLogLimit + 1, '.'));
  EXPECT_TRUE(redirect_in_child(home.path()));
  EXPECT_EQ(std::filesystem::file_size(outside / "kimur.log"), zelt::app::kStderrLogLimit + 1);
  EXPECT_FALSE(std::filesystem::exists(outside / "kimur.old.log"));
}

// Without a link the log is written, and one larger than its limit is moved
// aside first.
TEST(StderrLog, TheLogIsWrittenAndRotated) {
  TempDir home;
  const auto dir = home.path() / "Library/Logs" / "Кимур Zelt";
  std::filesystem::create_directories(dir);
  zelt::testing::write_file(dir / "kimur.log", std::string(zelt::app::kStderrLogLimit + 1, '.'));
  EXPECT_TRUE(redirect_in_child(home.path()));
  EXPECT_EQ(std::filesystem::file_size(dir / "kimur.old.log"), zelt::app::kStderrLogLimit + 1);
  EXPECT_NE(read_file(dir / "kimur.log").find("===== запуск "), std::string::npos);
}

}  // namespace
