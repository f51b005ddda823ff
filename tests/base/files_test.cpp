// Opening the files the client keeps: never through a link when asked, never
// waiting on a FIFO, never reading past a limit.
#include "base/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zelt::files::kNotRegularFile;
using zelt::files::open_stored;
using zelt::files::read_stored;

TEST(StoredFiles, OnlyRegularFilesOpenAndNothingWaits) {
  zelt::testing::TempDir dir;
  const auto plain = dir.path() / "plain";
  const auto link = dir.path() / "link";
  const auto fifo = dir.path() / "fifo";
  const auto folder = dir.path() / "folder";
  zelt::testing::write_file(plain, "abc");
  fs::create_symlink(plain, link);
  // Nothing holds the other end of the FIFO, so a plain blocking open of it would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);

  struct Case {
    fs::path file;
    int flags;
    int expected;  // 0: opens
  };
  // The link opens with plain O_RDONLY and gives ELOOP once O_NOFOLLOW is added, with O_CREAT as
  // well.
  const Case cases[] = {
      {plain, O_RDONLY, 0},
      {link, O_RDONLY, 0},
      {link, O_RDONLY | O_NOFOLLOW, ELOOP},
      {link, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, ELOOP},
      {fifo, O_RDONLY, kNotRegularFile},
      {fifo, O_WRONLY | O_APPEND | O_CREAT, kNotRegularFile},
      {folder, O_RDONLY, EISDIR},
      {dir.path() / "missing", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + std::to_string(c.flags));
    const int fd = open_stored(c.file, c.flags);
    if (c.expected == 0) {
      ASSERT_GE(fd, 0);
      // O_NONBLOCK is a status flag, read with F_GETFL; close-on-exec belongs to the descriptor
      // and is read with F_GETFD.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once open";
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      // One int carries both outcomes: a descriptor is zero or more, a failure is the negated
      // error, so a missing file gives -ENOENT.
      EXPECT_EQ(fd, -c.expected);
    }
  }
  // These helpers take the error as a positive number. A missing file is an error but does not
  // count as refused.
  EXPECT_TRUE(zelt::files::stored_file_refused(ELOOP));
  EXPECT_TRUE(zelt::files::stored_file_refused(kNotRegularFile));
  EXPECT_FALSE(zelt::files::stored_file_refused(ENOENT));
  EXPECT_EQ(zelt::files::stored_error_text(kNotRegularFile), "не обычный файл");
}

TEST(StoredFiles, ReadsWholeUpToTheLimitOnly) {
  zelt::testing::TempDir dir;
  const auto file = dir.path() / "file";
  zelt::testing::write_file(file, "12345");
  std::vector<uint8_t> out;
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. Errors come back
  // positive here, unlike those of open_stored.
  EXPECT_EQ(read_stored(file, 5, out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "12345");
  // Emptied first, so that the check after the refused read shows that it added nothing.
  out.clear();
  EXPECT_EQ(read_stored(file, 4, out), EFBIG);
  EXPECT_TRUE(out.empty());
  // A sparse file of 4 GiB is refused by its size, without being read.
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The shift is done in off_t, since 4 << 30 is 4,294,967,296 and does not fit a 32-bit int.
  ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
  ::close(fd);
  EXPECT_EQ(read_stored(file, 1 << 20, out), EFBIG);
  EXPECT_TRUE(out.empty());
}

}  // namespace
