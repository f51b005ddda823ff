/*
 * Checks the store of room and session id pairs, the private file writer and the choice of the
 * data folder, all against real files in temporary folders. The store is state of the whole
 * process: init() names its folder, and save() and read() then work on the JSON file there, so
 * each test that needs it calls init() with a folder of its own first.
 */
#include "support/temp_dir.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/data/private_file.hpp"
#include "zelt/session/sessions.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace zelt {
namespace {

using testing::TempDir;

// If stat fails, the test is marked as failed and the caller gets a zeroed struct, so later checks
// see mode 0 rather than garbage.
struct stat status_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Has to run before any test in the same process calls init(), since the store keeps the folder it
// was given.
TEST(Sessions, BeforeInitNothingIsReadOrWritten) {
  TempDir dir;
  EXPECT_TRUE(sessions::read().empty());
  sessions::save("room", "sid");
  EXPECT_TRUE(sessions::read().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Sessions, SavesPairsPrivatelyAndReadsThemBack) {
  TempDir dir;
  sessions::init(dir.path());
  sessions::save("r1", "s1");
  sessions::save("r2", "s2");
  sessions::save("r1", "s3");
  const std::map<std::string, std::string> expected{{"r1", "s3"}, {"r2", "s2"}};
  EXPECT_EQ(sessions::read(), expected);
  const auto file = dir / "zelt/sessions.json";
  // The exact text can be compared because the pairs come out in key order without spaces, and the
  // second save of "r1" replaced "s1".
  EXPECT_EQ(testing::read_file(file), R"({"r1":"s3","r2":"s2"})");
  EXPECT_EQ(status_of(file).st_mode & 0777, 0600u);
  EXPECT_EQ(status_of(dir / "zelt").st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "zelt"), {}), 1);
}

TEST(Sessions, SameValueLeavesTheFileUntouched) {
  TempDir dir;
  sessions::init(dir.path());
  sessions::save("room", "sid");
  const auto before = status_of(dir / "zelt/sessions.json");
  sessions::save("room", "sid");
  const auto after = status_of(dir / "zelt/sessions.json");
  // A rewrite would replace the file (a new inode) and move its time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // Both saves can fall within one second, so the seconds alone could miss a rewrite.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(Sessions, MalformedContentReadsEmptyAndIsReplaced) {
  // One bad part voids the whole content: a number among the values or text after the object loses
  // the good pair "a" too. "[1,2]" and "5" are valid JSON but not objects.
  for (const char* content : {R"({"a":"x","n":5})", "[1,2]", R"({"a":"x"} trailing)", "not json", "5"}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "zelt");
    testing::write_file(dir / "zelt/sessions.json", content);
    sessions::init(dir.path());
    EXPECT_TRUE(sessions::read().empty()) << content;
    sessions::save("new", "pair");
    EXPECT_EQ(testing::read_file(dir / "zelt/sessions.json"), R"({"new":"pair"})") << content;
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "zelt");
  testing::write_file(dir / "zelt/sessions.json", " {\"a\":\"x\"}\n\t ");
  sessions::init(dir.path());
  EXPECT_EQ(sessions::read().at("a"), "x");
}

// A FIFO or a huge file in the store's place reads as empty at once, and the
// next save replaces it with a plain file, as for any malformed content.
TEST(Sessions, FifoOrHugeFileReadsEmptyAtOnce) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "huge");
    TempDir dir;
    const auto file = dir / "zelt/sessions.json";
    std::filesystem::create_directories(file.parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // sparse: takes no room
      ::close(fd);
    }
    sessions::init(dir.path());
    EXPECT_TRUE(sessions::read().empty());
    sessions::save("new", "pair");
    // The exact text shows that the save put a new file at the path instead of writing into the
    // FIFO or over the start of the 1 GiB file.
    EXPECT_EQ(testing::read_file(file), R"({"new":"pair"})");
  }
}

// All pairs share one file, so saves that overlapped on the same old content would lose pairs.
// Eight threads with ten distinct keys each must leave 80.
TEST(Sessions, ConcurrentSavesKeepEveryPair) {
  TempDir dir;
  sessions::init(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) sessions::save("k" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sessions::read().size(), 80u);
}

TEST(PrivateFile, ReplacesWholeAndReportsFailures) {
  TempDir dir;
  const auto file = dir / "a/b/file";
  ASSERT_TRUE(data::write_private_file(file, "first, longer content"));
  // The shorter text shows a whole replacement: written over the old bytes without truncation, it
  // would leave "second longer content".
  ASSERT_TRUE(data::write_private_file(file, "second"));
  EXPECT_EQ(testing::read_file(file), "second");
  EXPECT_EQ(status_of(file).st_mode & 0777, 0600u);
  EXPECT_EQ(status_of(dir / "a").st_mode & 0777, 0700u);
  // A path through a regular file cannot be written.
  const auto failed = data::write_private_file(file / "below", "x");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

// The first source is used as it stands, the second gets the application's folder appended, and
// the last two get ".local/share" before it. A relative or empty entry is passed over like a
// missing one.
TEST(DataDir, SourcesInOrder) {
  EXPECT_EQ(data_dir_from({"/portal", "/xdg", "/home/u", "/home/a"}), "/portal");
  EXPECT_EQ(data_dir_from({{}, "/xdg", "/home/u", "/home/a"}), "/xdg/ru.kimur.zelt");
  EXPECT_EQ(data_dir_from({{}, "relative", "/home/u", "/home/a"}), "/home/u/.local/share/ru.kimur.zelt");
  EXPECT_EQ(data_dir_from({{}, "", "", "/home/a"}), "/home/a/.local/share/ru.kimur.zelt");
}

TEST(DataDir, WithoutAnyHomeAPrivateFolderNotTheSharedTemporaryOne) {
  const auto dir = data_dir_from({{}, {}, {}, {}});
  EXPECT_NE(dir, std::filesystem::temp_directory_path());
  const auto st = status_of(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The same folder for the whole process.
  EXPECT_EQ(data_dir_from({{}, "relative", "not/absolute", "/"}), dir);
  // Removes only an empty folder and throws otherwise, so this also shows that nothing was put
  // into it.
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace zelt
