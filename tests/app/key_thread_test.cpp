// The recording-key thread and the key store that start-up creates: the
// embedded wait for the portal's key file, and the store shared with the
// recordings' cipher slot.
#include "zelt/app/key_store.hpp"
#include "zelt/app/startup.hpp"

#include "local_audio/local_audio.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/cipher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;

// Stands in for the real key store, so the tests can see whether and how often the key was
// prepared. The call is counted before the result is chosen, so a failed attempt counts as well;
// an empty failure text means success.
class CountingStore final : public zelt::app::KeyStore {
 public:
  zelt::result<void> prepare() override {
    ++prepares;
    if (failure.empty()) return zelt::ok();
    return zelt::fail(failure);
  }
  int prepares = 0;
  std::string failure;
};

class KeyThread : public ::testing::Test {
 protected:
  // Where the wait is expected to look: under the data directory it is given, which is m_tmp in
  // the tests that use this path.
  fs::path key_file() const { return m_tmp / "local-audio" / "key.se"; }

  // A wait whose sleeps only count, and that writes the key file (as the
  // portal would) at the given sleep.
  zelt::app::KeyWait wait(int write_at) {
    // Sixty tries with a sleep that returns at once, so a wait of a minute takes no real time.
    // Each requested sleep must be one second. The count starts at 0 and only grows, so write_at =
    // -1 means the file is never written. The callback holds the fixture's pointer and must not
    // outlive the test.
    return zelt::app::KeyWait{60, [this, write_at](std::chrono::milliseconds d) {
                                EXPECT_EQ(d, std::chrono::seconds(1));
                                if (++m_sleeps == write_at) {
                                  // The temporary directory starts without this folder, so it has
                                  // to be made before the file can be written.
                                  fs::create_directories(key_file().parent_path());
                                  zelt::testing::write_file(key_file(), "key");
                                }
                              }};
  }

  zelt::testing::TempDir m_tmp;
  // Uses m_tmp in its initialiser, so it has to stay declared after it.
  zelt::testing::ScopedEnv m_home{"HOME", (m_tmp / "home").c_str()};
  int m_sleeps = 0;
};

// The file appears during the tenth sleep and is found at the next look, so there is no eleventh
// sleep. The key is then prepared once, with no record of a missing key.
TEST_F(KeyThread, EmbeddedWaitsForThePortalsKeyFile) {
  CountingStore store;
  testing::internal::CaptureStderr();
  zelt::app::wait_and_prepare_key(m_tmp.path(), true, store, wait(10));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_sleeps, 10);
  EXPECT_EQ(store.prepares, 1);
  EXPECT_EQ(err.find("нет ключа"), std::string::npos);
}

// When embedded, the key file is the portal's to create. prepare() can create a key itself, as the
// standalone case below shows, so it must not be called when the wait runs out; the record names
// the path that was awaited.
TEST_F(KeyThread, EmbeddedGivesUpAfterSixtyTriesWithoutCreatingAKey) {
  CountingStore store;
  testing::internal::CaptureStderr();
  zelt::app::wait_and_prepare_key(m_tmp.path(), true, store, wait(-1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_sleeps, 60);
  EXPECT_EQ(store.prepares, 0);
  EXPECT_NE(err.find("нет ключа «Zevire»: " + key_file().string()), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(key_file()));
}

// No key file exists here either, but standalone does not wait for one. The store's error ends as
// a record on stderr and is not passed to the caller.
TEST_F(KeyThread, StandalonePreparesAtOnceAndReportsAFailure) {
  CountingStore store;
  store.failure = "файл ключа записей повреждён";
  testing::internal::CaptureStderr();
  zelt::app::wait_and_prepare_key(m_tmp.path(), false, store, wait(-1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_sleeps, 0);
  EXPECT_EQ(store.prepares, 1);
  EXPECT_NE(err.find("ключ записей недоступен: файл ключа записей повреждён"), std::string::npos) << err;
}

TEST_F(KeyThread, StartUpStoreIsSharedWithTheRecordingsAndOpensAfterPrepare) {
  // Both variables are set before the store is created, so the key material stays under the
  // temporary directory and the result does not depend on a keyring on the machine.
  zelt::testing::ScopedEnv keys("XDG_DATA_HOME", (m_tmp / "share").c_str());
  zelt::testing::ScopedEnv file_store("KIMUR_SE_STORE", "file");
  const fs::path data = m_tmp / "data";
  auto handle = zelt::app::install_key_store(data);
  ASSERT_NE(handle, nullptr);
  auto store = zelt::app::key_store();
  ASSERT_NE(store, nullptr);
  // Compares pointers, so both sides hold the same object. That is why preparing it through the
  // handle below is enough to make the recordings' cipher ready.
  EXPECT_EQ(zelt::recordings::cipher(), store);
  EXPECT_EQ(store->root(), data / "local-audio");
  // The cipher is already installed but not yet usable: ready_cipher() stays null until the key
  // has been prepared.
  EXPECT_EQ(zelt::recordings::ready_cipher(), nullptr);

  // The recording-key thread's body, standalone: the key is created.
  zelt::app::wait_and_prepare_key(data, false, *handle, zelt::app::KeyWait{60, [](auto) { FAIL(); }});
  EXPECT_EQ(zelt::recordings::ready_cipher(), store);
  EXPECT_TRUE(fs::exists(data / "local-audio" / "key.se"));
  // Both calls get the same name and number, and the three bytes must come back unchanged.
  const auto chunk = store->encrypt("zelt-session", 0, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(chunk);
  EXPECT_EQ(store->decrypt("zelt-session", 0, chunk.value()).value(), (std::vector<uint8_t>{1, 2, 3}));
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(KeyThread, AKeyringThatRefusesLeavesTheKeyInTheFileStoreWithOneRecordOfWhy) {
  // A desktop whose keyring cannot be reached: the key goes to the file store.
  zelt::testing::ScopedEnv keys("XDG_DATA_HOME", (m_tmp / "share").c_str());
  zelt::testing::ScopedEnv any_store("KIMUR_SE_STORE", nullptr);
  // Points the session bus at a socket path that nothing creates, so a connection to the keyring
  // has to fail.
  zelt::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_tmp / "no-bus").string()).c_str());
  const fs::path data = m_tmp / "data";
  // The expected record is checked by its start and its end only. The reason between them comes
  // from the failed connection and may differ between systems.
  const std::string record = "служба ключей (Secret Service) ";
  const std::string fallback = ": ключ записей хранится в файле в " + (m_tmp / "share" / "kimur-se-keys").string();

  auto first = zelt::app::install_key_store(data);
  ASSERT_NE(first, nullptr);
  testing::internal::CaptureStderr();
  zelt::app::wait_and_prepare_key(data, false, *first, zelt::app::KeyWait{60, [](auto) { FAIL(); }});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(zelt::recordings::ready_cipher(), nullptr) << err;
  // Exactly one hit for each half: a missing record would hide the fallback from the user, and a
  // repeated one would suggest several failures.
  EXPECT_EQ(occurrences(err, record), 1u) << err;
  EXPECT_EQ(occurrences(err, fallback), 1u) << err;
  // Falling back to the file store is a success, so the record for an unavailable key must not
  // appear as well.
  EXPECT_EQ(err.find("ключ записей недоступен"), std::string::npos) << err;
  EXPECT_FALSE(fs::is_empty(m_tmp / "share" / "kimur-se-keys"));

  // The next start opens the key from the file store; the keyring is not
  // asked again, so nothing more is said.
  auto second = zelt::app::install_key_store(data);
  testing::internal::CaptureStderr();
  zelt::app::wait_and_prepare_key(data, false, *second, zelt::app::KeyWait{60, [](auto) { FAIL(); }});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(record), std::string::npos) << err;
  EXPECT_EQ(err.find("ключ записей недоступен"), std::string::npos) << err;
  // After a second install, the recordings and key_store() must still agree on one store, now with
  // its key open.
  EXPECT_EQ(zelt::recordings::ready_cipher(), zelt::app::key_store());
}

}  // namespace
