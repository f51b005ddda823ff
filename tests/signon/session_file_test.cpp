/*
 * Checks that a session's plaintext is saved to disk encrypted by a LocalAudio store and that
 * loading gives it back, or nullopt when the file or the cipher is unusable. Saving is a plain
 * call, while loading is a coroutine that run_sync drives to its end. Captured stderr tells the
 * outcomes that must stay silent from those that must leave a record.
 */
#include "local_audio/local_audio.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "zelt/session/session_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace zelt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Starts the task on the runtime strand and blocks the caller until it ends, so it must not be
// called from the strand itself. get() rethrows what the coroutine threw, which lets a test see a
// throwing load.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::strand(), std::move(task), boost::asio::use_future).get();
}

class SessionFile : public ::testing::Test {
 protected:
  SessionFile()
      : m_home("HOME", (m_tmp / "home").c_str()),
        m_share("XDG_DATA_HOME", (m_tmp / "share").c_str()),
        m_keys("KIMUR_SE_STORE", "file") {}

  std::shared_ptr<local_audio::LocalAudio> ready_store() {
    auto store = local_audio::LocalAudio::create(m_tmp / "data");
    EXPECT_TRUE(store->prepare());
    return store;
  }

  std::filesystem::path file() const { return m_tmp / "data/zelt/session.enc"; }

  // Must stay above the ScopedEnv members: members are built in declaration order, and the
  // constructor takes two of their values from paths under m_tmp.
  TempDir m_tmp;
  ScopedEnv m_home, m_share, m_keys;
};

TEST_F(SessionFile, SavedEncryptedPrivatelyAndReadBack) {
  auto store = ready_store();
  const std::string plain = R"({"token":"t.e.s","cookies":[["a","1"]]})";
  ::testing::internal::CaptureStderr();
  save_session_plain(file(), store, plain);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto bytes = testing::read_file(file());
  // The file is one encrypted chunk and nothing else: 39 bytes of plaintext plus the fixed
  // overhead, with no header of its own.
  EXPECT_EQ(bytes.size(), plain.size() + local_audio::kChunkOverhead);
  EXPECT_EQ(bytes.find("t.e.s"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Bound to its place: the chunk opens as "zelt-session"/0 only.
  const std::vector<uint8_t> chunk(bytes.begin(), bytes.end());
  EXPECT_FALSE(store->decrypt("zelt-session", 1, chunk));
  const auto loaded = run_sync(load_session_plain(file(), {[&] { return store; }, 0}));
  EXPECT_EQ(loaded, plain);
}

// Each of the three saves lacks one thing: a store, a prepared store, a plaintext. Such a save
// quietly does nothing and ends before the folder is created.
TEST_F(SessionFile, NothingWithoutPlaintextOrReadyCipher) {
  auto unprepared = local_audio::LocalAudio::create(m_tmp / "other");
  ::testing::internal::CaptureStderr();
  save_session_plain(file(), nullptr, std::string("x"));
  save_session_plain(file(), unprepared, std::string("x"));
  save_session_plain(file(), ready_store(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(m_tmp / "data/zelt"));
}

TEST_F(SessionFile, UnwritableFolderGivesOneRecord) {
  auto store = ready_store();
  // A regular file under the folder's name makes the save fail whatever rights the test's user
  // has.
  testing::write_file(m_tmp / "data/zelt", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  save_session_plain(file(), store, std::string("x"));
  const auto err = ::testing::internal::GetCapturedStderr();
  const std::string record = "сессия Zelt не сохранена: ";
  ASSERT_NE(err.find(record), std::string::npos) << err;
  EXPECT_EQ(err.find(record, err.find(record) + 1), std::string::npos) << err;
}

TEST_F(SessionFile, LoadMissingUnreadyOrDamaged) {
  auto store = ready_store();
  const CipherWait ready{[&] { return store; }, 0};
  EXPECT_EQ(run_sync(load_session_plain(file(), ready)), std::nullopt);

  save_session_plain(file(), store, std::string("token"));
  // The cipher never gets ready: nothing, silently, after the waits.
  int asked = 0;
  ::testing::internal::CaptureStderr();
  const auto unready = run_sync(load_session_plain(
      file(), {[&]() -> std::shared_ptr<local_audio::LocalAudio> {
                 ++asked;
                 return nullptr;
               },
               3, std::chrono::milliseconds(1)}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(unready, std::nullopt);
  // The count in CipherWait is of further asks after the first: 3 gives 1 + 3 = 4 calls.
  EXPECT_EQ(asked, 4);
  // Ready on the third ask.
  asked = 0;
  // Asks 1 and 2 get null and the third gets the store, well within the limit of 50.
  const auto late = run_sync(load_session_plain(
      file(), {[&]() -> std::shared_ptr<local_audio::LocalAudio> { return ++asked < 3 ? nullptr : store; }, 50,
               std::chrono::milliseconds(1)}));
  EXPECT_EQ(late, "token");

  auto bytes = testing::read_file(file());
  // One flipped bit is enough for decryption to refuse the chunk. Unlike an unready cipher, this
  // must leave a record.
  bytes[bytes.size() / 2] ^= 1;
  testing::write_file(file(), bytes);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_sync(load_session_plain(file(), ready)), std::nullopt);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[zelt] сохранённая сессия не читается: ", 0), 0u) << err;
}

// A folder, a FIFO or a huge file in place of the session is no session: the
// reader says so at once, neither throwing, nor waiting, nor reading it whole.
TEST_F(SessionFile, FolderFifoOrHugeFileIsNoSession) {
  auto store = ready_store();
  const CipherWait ready{[&] { return store; }, 0};
  enum class Kind { Folder, Fifo, Huge };
  for (const Kind kind : {Kind::Folder, Kind::Fifo, Kind::Huge}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::filesystem::remove_all(file());
    std::filesystem::create_directories(file().parent_path());
    if (kind == Kind::Folder) std::filesystem::create_directory(file());
    if (kind == Kind::Fifo) {
      // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
      // a plain open would hang the test.
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    }
    if (kind == Kind::Huge) {
      const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // sparse: takes no room
      ::close(fd);
    }
    ::testing::internal::CaptureStderr();
    // A start value that differs from nullopt: if the load threw, the check for nullopt below
    // would fail as well.
    std::optional<std::string> loaded = "unset";
    EXPECT_NO_THROW(loaded = run_sync(load_session_plain(file(), ready)));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, std::nullopt);
    EXPECT_EQ(err.rfind("[zelt] сохранённая сессия не читается: ", 0), 0u) << err;
  }
  std::filesystem::remove_all(file());
}

}  // namespace
}  // namespace zelt
