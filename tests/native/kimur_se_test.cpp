// Key wrapping of the recordings key: byte layout, return codes, the stores
// that keep the private key, and agreement with an independent implementation.
#include "kimur_se.h"
#include "se_key_store.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Checks the C functions that create, use and delete a wrapping key, through small helpers that
// turn their buffers into byte vectors. Create returns a 22-byte blob that names a private key;
// wrapping and unwrapping find the key again through that blob. The fixture directs the data
// folder to a temporary one and selects the file store, so tests can count key files, change their
// mode or remove them. The Secret Service test starts this same binary again, and that child
// process reports its checks and exits before any test runs.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// An empty vector stands for any failure, so callers check the size before they rely on the blob.
Bytes create_blob() {
  Bytes blob(1024, 0);
  const int64_t n = kimur_se_create(blob.data(), static_cast<int64_t>(blob.size()));
  if (n < 0) return {};
  blob.resize(static_cast<size_t>(n));
  return blob;
}

// A successful wrap has at least 93 bytes, so an empty result can only mean a negative code; pass
// code to learn which one.
Bytes wrap(const Bytes& blob, const Bytes& secret, int64_t* code = nullptr) {
  Bytes out(1024, 0);
  const int64_t n = kimur_se_wrap(blob.data(), static_cast<int64_t>(blob.size()), secret.data(),
                                  static_cast<int64_t>(secret.size()), out.data(), static_cast<int64_t>(out.size()));
  if (code) *code = n;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The output buffer starts filled with 0xAA, so a test can tell whether a failed call wrote to it.
// The raw capacity goes to the call even when negative, while the buffer is then empty.
int64_t unwrap(const Bytes& blob, const Bytes& wrapped, Bytes* secret = nullptr, int64_t capacity = 1024) {
  Bytes out(static_cast<size_t>(std::max<int64_t>(capacity, 0)), 0xAA);
  const int64_t n = kimur_se_unwrap(blob.data(), static_cast<int64_t>(blob.size()), wrapped.data(),
                                    static_cast<int64_t>(wrapped.size()), out.data(), capacity);
  if (secret) {
    // On failure the whole buffer is handed back, not an empty one: this is what lets a test
    // compare it with the fill bytes.
    out.resize(n < 0 ? out.size() : static_cast<size_t>(n));
    *secret = out;
  }
  return n;
}

using zelt::text::hex;

// Reads two digits at a time and drops an odd last character. The line break that ends a script's
// output vanishes this way: "0aff" with a line break has five characters and gives the two bytes
// 0x0a and 0xff.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Repeatable bytes that differ from their neighbours: 3, 10, 17 and so on, wrapping at 256, so
// index 36 gives 255 and index 37 gives 6.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The file where the file store keeps the private key that a blob names.
fs::path key_path(const Bytes& blob) {
  // The first six bytes are a header; the 16 after it are the key's id, which makes a file name of
  // 32 hex digits before the ending.
  const Bytes id(blob.begin() + 6, blob.end());
  return *kimur::se::file_store_dir() / (hex(id) + ".key");
}

// A folder that does not exist counts as 0, because the error code ends the loop before its first
// step.
size_t files_in(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Every test keeps its keys in a folder of its own, in the file store.
class KimurSe : public ::testing::Test {
 protected:
  // Must stay the first member: the variables below build their paths from it, and they are
  // destroyed before it, while the folder still exists.
  zelt::testing::TempDir m_tmp;
  zelt::testing::ScopedEnv m_home{"HOME", (m_tmp / "home").c_str()};
  zelt::testing::ScopedEnv m_data{"XDG_DATA_HOME", (m_tmp / "share").c_str()};
  zelt::testing::ScopedEnv m_store{"KIMUR_SE_STORE", "file"};
};

TEST_F(KimurSe, WrapsToItsLayoutAndBack) {
  ASSERT_TRUE(kimur_se_available());
  const Bytes blob = create_blob();
  ASSERT_EQ(blob.size(), kimur::se::kBlobSize);
  for (const size_t n : {size_t{32}, size_t{0}, size_t{1}, size_t{500}}) {
    SCOPED_TRACE(n);
    const Bytes secret = pattern(n);
    const Bytes wrapped = wrap(blob, secret);
    // 65 bytes of point, 12 of nonce and 16 more surround a secret that keeps its length: 32 bytes
    // become 125, and an empty secret still takes 93.
    ASSERT_EQ(wrapped.size(), 93 + n);
    EXPECT_EQ(wrapped[0], 0x04);  // uncompressed point
    Bytes opened;
    ASSERT_EQ(unwrap(blob, wrapped, &opened), static_cast<int64_t>(n));
    EXPECT_EQ(opened, secret);
  }
}

TEST_F(KimurSe, TwoWrapsDifferAndBothOpen) {
  const Bytes blob = create_blob();
  const Bytes secret = pattern(32);
  const Bytes a = wrap(blob, secret);
  const Bytes b = wrap(blob, secret);
  ASSERT_EQ(a.size(), 125u);
  ASSERT_EQ(b.size(), 125u);
  // Fresh ephemeral key and fresh nonce each time.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 65), Bytes(b.begin(), b.begin() + 65));
  EXPECT_NE(Bytes(a.begin() + 65, a.begin() + 77), Bytes(b.begin() + 65, b.begin() + 77));
  Bytes opened;
  EXPECT_EQ(unwrap(blob, a, &opened), 32);
  EXPECT_EQ(opened, secret);
  EXPECT_EQ(unwrap(blob, b, &opened), 32);
  EXPECT_EQ(opened, secret);
}

TEST_F(KimurSe, ShortWrappedBytes) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  struct Case {
    size_t length;
    int64_t code;
  };
  // Up to the 65 bytes of the point alone the input counts as an invalid argument, -1; from 66 on
  // it is a wrap that fails to open, -3. At 93 bytes the length would suit an empty secret, yet
  // the cut is still noticed.
  for (const Case c : {Case{0, -1}, Case{1, -1}, Case{65, -1}, Case{66, -3}, Case{80, -3}, Case{92, -3},
                       Case{93, -3}, Case{124, -3}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(unwrap(blob, Bytes(wrapped.begin(), wrapped.begin() + static_cast<long>(c.length))), c.code);
  }
}

TEST_F(KimurSe, AnyChangedByteFailsToOpen) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  // Walks all 125 bytes, so the point, the nonce and the sealed part are each hit, and all must
  // give the same code.
  for (size_t i = 0; i < wrapped.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes damaged = wrapped;
    damaged[i] ^= 0x01;
    EXPECT_EQ(unwrap(blob, damaged), -3);
  }
}

TEST_F(KimurSe, EphemeralPointMustLieOnTheCurve) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  // Byte 0 keeps its 0x04, so the form is right and only the coordinates are wrong.
  Bytes zero = wrapped;
  std::fill(zero.begin() + 1, zero.begin() + 65, 0);  // (0, 0) is not a P-256 point
  EXPECT_EQ(unwrap(blob, zero), -3);
  Bytes compressed = wrapped;
  compressed[0] = 0x02;  // only the uncompressed form is read
  EXPECT_EQ(unwrap(blob, compressed), -3);
}

TEST_F(KimurSe, ExactCapacityOrNothing) {
  const Bytes blob = create_blob();
  const Bytes secret = pattern(32);
  const Bytes wrapped = wrap(blob, secret);

  Bytes out;
  EXPECT_EQ(unwrap(blob, wrapped, &out, 32), 32);
  EXPECT_EQ(out, secret);
  // One byte too few gives -2 and no partial secret.
  EXPECT_EQ(unwrap(blob, wrapped, &out, 31), -2);
  EXPECT_EQ(out, Bytes(31, 0xAA));  // untouched

  Bytes buffer(125, 0xAA);
  // Wrapping 32 bytes needs 125, so 124 is refused with the buffer unchanged, and the next call
  // shows that 125 is enough.
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, secret.data(), 32, buffer.data(), 124), -2);
  EXPECT_EQ(buffer, Bytes(125, 0xAA));
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, secret.data(), 32, buffer.data(), 125), 125);
}

TEST_F(KimurSe, CreateWithASmallBufferLeavesNoKeyBehind) {
  const Bytes first = create_blob();  // makes the store's folder
  const fs::path dir = *kimur::se::file_store_dir();
  ASSERT_EQ(files_in(dir), 1u);
  Bytes buffer(64, 0xAA);
  // One byte less than a blob needs. A key file left behind here could never be used or deleted,
  // since the caller got no blob to name it.
  EXPECT_EQ(kimur_se_create(buffer.data(), 21), -2);
  EXPECT_EQ(buffer, Bytes(64, 0xAA));
  EXPECT_EQ(files_in(dir), 1u);
  EXPECT_EQ(kimur_se_create(buffer.data(), 22), 22);
  EXPECT_EQ(files_in(dir), 2u);
}

// A key whose blob could not be kept is removed by its blob; a key already
// gone is no error, a blob that names no key is.
TEST_F(KimurSe, DeleteRemovesTheKeyOfTheBlob) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  const fs::path dir = *kimur::se::file_store_dir();
  ASSERT_EQ(files_in(dir), 1u);
  EXPECT_EQ(kimur_se_delete(blob.data(), static_cast<int64_t>(blob.size())), 0);
  EXPECT_EQ(files_in(dir), 0u);
  // A key that cannot be found gives -1, unlike the -3 of damaged wrapped bytes.
  EXPECT_EQ(unwrap(blob, wrapped), -1);
  EXPECT_EQ(kimur_se_delete(blob.data(), static_cast<int64_t>(blob.size())), 0);
  EXPECT_EQ(kimur_se_delete(blob.data(), 3), -1);
  EXPECT_EQ(kimur_se_delete(nullptr, 22), -1);
}

TEST_F(KimurSe, RefusesInvalidArguments) {
  const Bytes blob = create_blob();
  const Bytes secret = pattern(32);
  const Bytes wrapped = wrap(blob, secret);
  Bytes out(1024);
  // Each call below spoils a single argument and keeps the others valid, so the -1 can only come
  // from that one.
  EXPECT_EQ(kimur_se_create(out.data(), -1), -1);
  EXPECT_EQ(kimur_se_create(nullptr, 100), -1);
  EXPECT_EQ(kimur_se_wrap(blob.data(), -22, secret.data(), 32, out.data(), 1024), -1);
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, secret.data(), -1, out.data(), 1024), -1);
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, nullptr, 32, out.data(), 1024), -1);
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, secret.data(), 32, out.data(), -1), -1);
  EXPECT_EQ(kimur_se_unwrap(blob.data(), 22, wrapped.data(), -125, out.data(), 1024), -1);
  EXPECT_EQ(kimur_se_unwrap(blob.data(), -1, wrapped.data(), 125, out.data(), 1024), -1);
  EXPECT_EQ(kimur_se_unwrap(blob.data(), 22, wrapped.data(), 125, nullptr, 1024), -1);
  // An empty secret needs no pointer.
  EXPECT_EQ(kimur_se_wrap(blob.data(), 22, nullptr, 0, out.data(), 1024), 93);
}

TEST_F(KimurSe, BlobsThatNameNoKey) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  Bytes other_id = blob;
  other_id.back() ^= 0xFF;
  // In turn: nothing, too short, the right length with a wrong header, a good header with an
  // unknown id, and a blob cut by one byte.
  const std::vector<Bytes> foreign = {Bytes{}, Bytes{1, 2, 3}, pattern(22), other_id,
                                      Bytes(blob.begin(), blob.end() - 1)};
  for (const Bytes& b : foreign) {
    SCOPED_TRACE(hex(b));
    int64_t code = 0;
    // Wrapping must fail as well: a secret wrapped for a key that does not exist could not be
    // opened again.
    wrap(b, pattern(32), &code);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(unwrap(b, wrapped), -1);
  }
}

TEST_F(KimurSe, PrivateKeyStaysInAPrivateFolderOfTheUser) {
  const Bytes blob = create_blob();
  const fs::path file = key_path(blob);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits; the file type is also part of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(file.parent_path(), m_tmp / "share" / "kimur-se-keys");
  // The blob only names the key; the key itself is the larger file.
  EXPECT_GT(fs::file_size(file), 100u);
}

TEST_F(KimurSe, KeyOfAnotherAccountOrDeletedDoesNotOpen) {
  const Bytes blob = create_blob();
  const Bytes wrapped = wrap(blob, pattern(32));
  {
    // Another account: another private data folder, with keys of its own.
    zelt::testing::ScopedEnv other("XDG_DATA_HOME", (m_tmp / "other").c_str());
    // Gives the other account a store folder and a key, so the -1 below comes from the unknown id
    // and not from a missing folder.
    create_blob();
    EXPECT_EQ(unwrap(blob, wrapped), -1);
  }
  EXPECT_EQ(unwrap(blob, wrapped), 32);

  // A key someone else may read is no longer trusted.
  ASSERT_EQ(::chmod(key_path(blob).c_str(), 0644), 0);
  // The mode is looked at on each use: the same key fails at 0644 and opens again once it is back
  // at 0600.
  EXPECT_EQ(unwrap(blob, wrapped), -1);
  ASSERT_EQ(::chmod(key_path(blob).c_str(), 0600), 0);
  EXPECT_EQ(unwrap(blob, wrapped), 32);

  fs::remove(key_path(blob));
  EXPECT_EQ(unwrap(blob, wrapped), -1);
}

TEST_F(KimurSe, UnavailableWithoutAUsablePrivateFolder) {
  // A plain file stands where the data folder should be, so no key folder can be made beneath it.
  // The fixture still selects the file store, so no other store steps in.
  zelt::testing::write_file(m_tmp / "plain-file", "x");
  zelt::testing::ScopedEnv data("XDG_DATA_HOME", (m_tmp / "plain-file").c_str());
  EXPECT_FALSE(kimur_se_available());
  Bytes out(1024);
  EXPECT_EQ(kimur_se_create(out.data(), 1024), -1);
}

TEST_F(KimurSe, AgreesWithAnIndependentImplementation) {
  const Bytes blob = create_blob();
  const std::string key = key_path(blob).string();
  const std::string script = std::string(ZELT_TEST_SOURCE_DIR) + "/tests/native/reference_wrap.py";
  const Bytes secret = pattern(32);

  // Both directions are needed: the script opens what this library wrapped, then the library opens
  // what the script wrapped. The script gets the path of the key file and so works with the very
  // same private key.
  const auto ours = zelt::process::output("/usr/bin/python3", {script, "unwrap", key, hex(wrap(blob, secret))});
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, hex(secret) + "\n");

  const auto theirs = zelt::process::output("/usr/bin/python3", {script, "wrap", key, hex(secret)});
  ASSERT_TRUE(theirs.has_value());
  Bytes opened;
  ASSERT_EQ(unwrap(blob, from_hex(*theirs), &opened), 32);
  EXPECT_EQ(opened, secret);
}

TEST_F(KimurSe, FallsBackToTheFileStoreWhenNoSecretServiceAnswers) {
  // Lifts the fixture's choice of the file store, so the library picks the store itself.
  zelt::testing::ScopedEnv any_store("KIMUR_SE_STORE", nullptr);
  // No socket exists at this path, so connecting to the session bus fails even on a machine that
  // has one running.
  zelt::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_tmp / "no-bus").string()).c_str());
  const Bytes blob = create_blob();
  ASSERT_EQ(blob.size(), kimur::se::kBlobSize);
  EXPECT_TRUE(fs::exists(key_path(blob)));
  Bytes opened;
  EXPECT_EQ(unwrap(blob, wrap(blob, pattern(32)), &opened), 32);
  EXPECT_EQ(opened, pattern(32));
}

// ---- a real Secret Service, private to the test ----
//
// The test runs this binary again under a session bus of its own
// (dbus-run-session), where a keyring daemon with a throw-away keyring in the
// test's folder serves the Secret Service. The child runs the checks below
// before any test starts and reports on standard output.

int run_secret_service_child() {
  // The keyring daemon creates and unlocks its login keyring with the password
  // read from standard input; its own output is not ours.
  int in[2];
  // A return of 2 means that the daemon could not be started. Failed checks still return 0 and
  // show up only in the printed line.
  if (::pipe(in) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The daemon must not inherit the writing end: with a copy of its own open it would never see
  // the end of its input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  // The parent compares the child's whole standard output, so a single line from the daemon would
  // break the comparison.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // With --daemonize the started process leaves the service in the background and exits, so the
  // wait below returns while the service runs on.
  char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--unlock"),
                  const_cast<char*>("--components=secrets"), const_cast<char*>("--daemonize"), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (spawned != 0) return 2;
  // No line break is sent; closing the pipe marks the end of the password.
  [[maybe_unused]] const ssize_t w = ::write(in[1], "test", 4);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ::unsetenv("KIMUR_SE_STORE");
  // Gathers the failed checks by name instead of stopping at the first, so a failure reads
  // "secret-service: failed:create".
  std::string report;
  const auto check = [&report](bool ok, const char* what) {
    if (!ok) report += std::string(" failed:") + what;
  };
  check(kimur_se_available(), "available");
  const Bytes blob = create_blob();
  check(blob.size() == kimur::se::kBlobSize, "create");
  // Byte 5 of the blob tells the store, and 1 is the Secret Service. The size comes first because
  // a failed create leaves an empty blob.
  check(blob.size() > 5 && blob[5] == 1, "kept-in-secret-service");
  check(files_in(*kimur::se::file_store_dir()) == 0, "no-key-file");
  const Bytes secret = pattern(32);
  Bytes opened;
  check(unwrap(blob, wrap(blob, secret), &opened) == 32 && opened == secret, "round-trip");
  Bytes other = blob;
  // back() on an empty vector is undefined, and a failed create must still reach the report.
  if (!other.empty()) other.back() ^= 0xFF;
  check(unwrap(other, wrap(blob, secret)) == -1, "unknown-id");
  std::printf("secret-service:%s\n", report.empty() ? " ok" : report.c_str());
  // std::_Exit does not flush the standard streams, so without this the line could be lost when
  // output goes to a pipe.
  std::fflush(stdout);
  return 0;
}

// The variable exists only for the work its initializer does during startup. In the child that
// work ends the process; otherwise the child would go on to run the tests, among them the one that
// started it.
[[maybe_unused]] const bool g_child = [] {
  if (const char* mode = std::getenv("ZELT_SE_TEST_CHILD"); mode && std::strcmp(mode, "secret-service") == 0) {
    std::_Exit(run_secret_service_child());
  }
  return false;
}();

// Takes PATH apart at its colons: for "/usr/bin:/bin" the first entry ends at 8, the next starts
// at 9, and finding no further colon ends the loop. Empty entries are skipped, and an unset PATH
// finds nothing.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST_F(KimurSe, KeepsTheKeyInASecretServiceWhenOneAnswers) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "no session bus or keyring daemon on this machine";
  }
  fs::create_directories(m_tmp / "run");
  // The runtime folder is expected to be open to its owner only.
  fs::permissions(m_tmp / "run", fs::perms::owner_all);
  // The child inherits this together with the fixture's variables, so its keyring and data land in
  // the test's folder as well.
  zelt::testing::ScopedEnv child("ZELT_SE_TEST_CHILD", "secret-service");
  zelt::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (m_tmp / "run").c_str());
  zelt::testing::ScopedEnv no_display("DISPLAY", nullptr);  // no prompt window can open
  // The link names the running binary, whatever folder or name it was started from.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  const auto out = zelt::process::output("dbus-run-session", {"--", self});
  ASSERT_TRUE(out.has_value());
  // Compared as a whole, so a mismatch prints the names of the failed checks.
  EXPECT_EQ(*out, "secret-service: ok\n");
  // The keyring itself lives in the test's folder, never in a user's.
  EXPECT_TRUE(fs::exists(m_tmp / "share" / "keyrings"));
}

}  // namespace
