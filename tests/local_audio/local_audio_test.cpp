// The local key store and record cipher: the key file, the chunk format and
// its binding to name and index, and every error the store answers.
#include "local_audio/local_audio.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using local_audio::Bytes;
using local_audio::LocalAudio;
namespace fs = std::filesystem;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

using zelt::text::hex;

// Every test has its own data directory and its own private key folder, and
// keeps its wrapping keys in the file store.
class LocalAudioTest : public ::testing::Test {
 protected:
  fs::path data() const { return m_tmp / "data"; }
  fs::path key_file() const { return data() / "local-audio" / "key.se"; }

  std::shared_ptr<LocalAudio> prepared(const fs::path& dir) {
    auto store = LocalAudio::create(dir);
    auto key = store->prepare();
    EXPECT_TRUE(key) << (key ? "" : key.error());
    return store;
  }

  zelt::testing::TempDir m_tmp;
  zelt::testing::ScopedEnv m_home{"HOME", (m_tmp / "home").c_str()};
  zelt::testing::ScopedEnv m_keys{"XDG_DATA_HOME", (m_tmp / "share").c_str()};
  zelt::testing::ScopedEnv m_store{"KIMUR_SE_STORE", "file"};
};

TEST_F(LocalAudioTest, FirstPrepareCreatesTheKeyFileAndLaterOnesOpenIt) {
  auto store = LocalAudio::create(data());
  EXPECT_FALSE(fs::exists(data()));  // creating the store touches nothing
  EXPECT_FALSE(store->ready());
  const auto first = store->prepare();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(store->ready());

  // L (little-endian), the blob, the wrapped 32-byte key; no temporary file left.
  const std::string file = zelt::testing::read_file(key_file());
  ASSERT_GE(file.size(), 4u);
  const uint32_t blob_len = static_cast<uint8_t>(file[0]) | static_cast<uint8_t>(file[1]) << 8 |
                            static_cast<uint8_t>(file[2]) << 16 | static_cast<uint8_t>(file[3]) << 24;
  EXPECT_EQ(file.size(), 4 + blob_len + 125);
  EXPECT_FALSE(fs::exists(data() / "local-audio" / "key.se.tmp"));

  // A second prepare keeps the cipher and answers the same integrity key.
  const Bytes chunk = store->encrypt("zelt-session", 0, bytes_of("{\"token\":\"t\"}")).value();
  const auto second = store->prepare();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(zelt::testing::read_file(key_file()), file);

  // A new store for the same directory (a restart) opens the same key.
  auto again = prepared(data());
  EXPECT_EQ(again->prepare().value(), first.value());
  EXPECT_EQ(text_of(again->decrypt("zelt-session", 0, chunk).value()), "{\"token\":\"t\"}");
}

// ---- a second process ----
//
// The test runs this binary again with the data directory and a chunk file
// named in the environment; the child opens the store before any test starts
// and prints the integrity key and the chunk's plaintext.

[[maybe_unused]] const bool g_child = [] {
  const char* dir = std::getenv("ZELT_LOCAL_AUDIO_CHILD_DATA");
  const char* chunk_file = std::getenv("ZELT_LOCAL_AUDIO_CHILD_CHUNK");
  if (!dir || !chunk_file) return false;
  LocalAudio store(dir);
  const auto key = store.prepare();
  if (!key) {
    std::printf("error: %s\n", key.error().c_str());
    std::_Exit(1);
  }
  const auto plain = store.decrypt("zelt-session", 0, bytes_of(zelt::testing::read_file(chunk_file)));
  std::printf("%s %s\n", hex(key.value()).c_str(), plain ? text_of(plain.value()).c_str() : plain.error().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST_F(LocalAudioTest, ASecondProcessOpensTheKeyOfTheFirst) {
  auto store = prepared(data());
  const auto key = store->prepare().value();
  zelt::testing::write_file(m_tmp / "chunk", text_of(store->encrypt("zelt-session", 0, bytes_of("сессия")).value()));

  zelt::testing::ScopedEnv dir("ZELT_LOCAL_AUDIO_CHILD_DATA", data().c_str());
  zelt::testing::ScopedEnv chunk("ZELT_LOCAL_AUDIO_CHILD_CHUNK", (m_tmp / "chunk").c_str());
  const auto out = zelt::process::output(fs::read_symlink("/proc/self/exe").string(), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, hex(key) + " сессия\n");
}

TEST_F(LocalAudioTest, ChunksRoundTrip) {
  auto store = prepared(data());
  for (const size_t n : {size_t{0}, size_t{1}, size_t{32000}}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    const Bytes chunk = store->encrypt("call-1/alice.pcm.enc", 4, plain).value();
    EXPECT_EQ(chunk.size(), n + 28);
    EXPECT_EQ(store->decrypt("call-1/alice.pcm.enc", 4, chunk).value(), plain);
  }
  // Every chunk gets its own nonce.
  const Bytes a = store->encrypt("a", 1, bytes_of("x")).value();
  const Bytes b = store->encrypt("a", 1, bytes_of("x")).value();
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
}

TEST_F(LocalAudioTest, AChunkOpensOnlyInItsOwnPlace) {
  auto store = prepared(data());
  const Bytes chunk = store->encrypt("a", 1, bytes_of("hello")).value();
  struct Case {
    const char* name;
    uint32_t index;
    const char* error;
  };
  for (const Case c : {Case{"a", 2, "кусок 2 не расшифровывается: другой ключ или файл повреждён"},
                       Case{"a", 11, "кусок 11 не расшифровывается: другой ключ или файл повреждён"},
                       Case{"b", 1, "кусок 1 не расшифровывается: другой ключ или файл повреждён"},
                       Case{"a/1", 0, "кусок 0 не расшифровывается: другой ключ или файл повреждён"},
                       Case{"", 1, "кусок 1 не расшифровывается: другой ключ или файл повреждён"}}) {
    SCOPED_TRACE(c.name);
    const auto opened = store->decrypt(c.name, c.index, chunk);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(text_of(store->decrypt("a", 1, chunk).value()), "hello");
}

TEST_F(LocalAudioTest, ShortOrDamagedChunks) {
  auto store = prepared(data());
  const Bytes chunk = store->encrypt("n", 7, bytes_of("some samples")).value();
  // Each length is a fresh allocation of exactly that size, so the address
  // sanitizer sees any read past its end.
  for (size_t n = 0; n < chunk.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(chunk.begin(), chunk.begin() + static_cast<long>(n));
    const auto opened = store->decrypt("n", 7, cut);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), n < 12 ? "кусок 7 повреждён" : "кусок 7 не расшифровывается: другой ключ или файл повреждён");
  }
  for (size_t i = 0; i < chunk.size(); ++i) {
    Bytes damaged = chunk;
    damaged[i] ^= 0x80;
    EXPECT_FALSE(store->decrypt("n", 7, damaged)) << i;
  }
}

TEST_F(LocalAudioTest, AnotherDataKeyDoesNotOpenAChunk) {
  auto mine = prepared(data());
  auto other = prepared(m_tmp / "other-data");
  EXPECT_NE(mine->prepare().value(), other->prepare().value());
  const Bytes chunk = mine->encrypt("zelt-session", 0, bytes_of("secret")).value();
  const auto opened = other->decrypt("zelt-session", 0, chunk);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "кусок 0 не расшифровывается: другой ключ или файл повреждён");
}

TEST_F(LocalAudioTest, NothingOpensBeforePrepare) {
  auto store = LocalAudio::create(data());
  EXPECT_EQ(store->encrypt("a", 0, bytes_of("x")).error(), "ключ локальных записей недоступен");
  // The length check comes first, whether or not the key is there.
  EXPECT_EQ(store->decrypt("a", 3, Bytes(11)).error(), "кусок 3 повреждён");
  EXPECT_EQ(store->decrypt("a", 3, Bytes(40)).error(), "ключ локальных записей недоступен");
}

TEST_F(LocalAudioTest, DamagedKeyFileIsReportedAndLeftInPlace) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"three bytes", std::string("\x16\x00\x00", 3)},
      {"empty", std::string()},
      {"length past the end", std::string("\x10\x00\x00\x00", 4) + std::string(15, 'x')},
      {"huge length", std::string("\xff\xff\xff\xff", 4) + std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(key_file().parent_path());
    zelt::testing::write_file(key_file(), c.content);
    const auto before = fs::last_write_time(key_file());
    auto store = LocalAudio::create(data());
    const auto prepared = store->prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "файл ключа записей повреждён");
    EXPECT_FALSE(store->ready());
    EXPECT_EQ(zelt::testing::read_file(key_file()), c.content);
    EXPECT_EQ(fs::last_write_time(key_file()), before);
  }
}

TEST_F(LocalAudioTest, KeyFileFromElsewhereOrDamagedDoesNotOpen) {
  prepared(data());
  const std::string file = zelt::testing::read_file(key_file());
  {
    // The data directory as another account (or machine) sees it: its own
    // key store does not hold the key that the blob names.
    zelt::testing::ScopedEnv other_account("XDG_DATA_HOME", (m_tmp / "other-share").c_str());
    const auto prepared = LocalAudio(data()).prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Secure Enclave: ключ записей не расшифрован (другой Mac или ключ удалён) (-1)");
    EXPECT_EQ(zelt::testing::read_file(key_file()), file);
  }
  std::string tampered = file;
  tampered.back() ^= 1;
  zelt::testing::write_file(key_file(), tampered);
  const auto prepared = LocalAudio(data()).prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Secure Enclave: ключ записей не расшифрован (другой Mac или ключ удалён) (-3)");
  EXPECT_EQ(zelt::testing::read_file(key_file()), tampered);
}

TEST_F(LocalAudioTest, ReadAndSaveFailures) {
  {
    // A key file that cannot be read is not replaced by a new key.
    fs::create_directories(key_file());
    const auto prepared = LocalAudio(data()).prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "не удалось прочитать ключ записей: Is a directory");
    EXPECT_TRUE(fs::is_directory(key_file()));
    fs::remove(key_file());
  }
  {
    // The temporary file cannot be replaced.
    fs::create_directories(data() / "local-audio" / "key.se.tmp" / "x");
    const auto prepared = LocalAudio(data()).prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().rfind("ключ записей не сохранён: ", 0), 0u) << prepared.error();
    EXPECT_FALSE(fs::exists(key_file()));
    fs::remove_all(data() / "local-audio" / "key.se.tmp");
  }
  {
    // A half-written temporary file of an earlier attempt is replaced.
    zelt::testing::write_file(data() / "local-audio" / "key.se.tmp", "half");
    EXPECT_TRUE(LocalAudio(data()).prepare());
    EXPECT_FALSE(fs::exists(data() / "local-audio" / "key.se.tmp"));
    EXPECT_TRUE(fs::exists(key_file()));
  }
}

// A FIFO in place of the key file is refused at once rather than waited on
// for ever, and a file far larger than any key file is damaged without being
// read into memory; neither is replaced by a new key.
TEST_F(LocalAudioTest, FifoOrHugeKeyFileIsRefusedAtOnce) {
  fs::create_directories(key_file().parent_path());
  ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
  auto refused = LocalAudio(data()).prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "не удалось прочитать ключ записей: не обычный файл");
  fs::remove(key_file());

  {
    const int fd = ::open(key_file().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // sparse: 2 GiB that take no room
    ::close(fd);
  }
  refused = LocalAudio(data()).prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "файл ключа записей повреждён");
  EXPECT_EQ(fs::file_size(key_file()), uintmax_t{2} << 30);
}

// A key made for a key file that could not be saved is removed from the key
// store again: starts that cannot save leave no keys behind.
TEST_F(LocalAudioTest, AKeyThatCouldNotBeSavedIsNotLeftInTheStore) {
  fs::create_directories(data() / "local-audio" / "key.se.tmp" / "x");  // the key file cannot be written
  for (int start = 0; start < 3; ++start) {
    const auto prepared = LocalAudio(data()).prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().rfind("ключ записей не сохранён: ", 0), 0u) << prepared.error();
  }
  const auto keys = m_tmp / "share" / "kimur-se-keys";
  size_t left = 0;
  if (fs::exists(keys)) {
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(keys)) ++left;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(LocalAudioTest, UnavailableKeyStore) {
  zelt::testing::write_file(m_tmp / "plain-file", "x");
  zelt::testing::ScopedEnv keys("XDG_DATA_HOME", (m_tmp / "plain-file").c_str());
  const auto prepared = LocalAudio(data()).prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "хранилище ключа записей недоступно (Secure Enclave, TPM, DPAPI)");
  EXPECT_FALSE(fs::exists(data()));
}

TEST(WavHeader, InternalAudioFormat) {
  const auto h = local_audio::wav_header(32000);
  const auto u32 = [&](size_t at) {
    return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
  };
  const auto u16 = [&](size_t at) { return uint16_t(h[at] | h[at + 1] << 8); };
  const auto tag = [&](size_t at) { return std::string(h.begin() + static_cast<long>(at), h.begin() + static_cast<long>(at) + 4); };
  EXPECT_EQ(tag(0), "RIFF");
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(tag(8), "WAVE");
  EXPECT_EQ(tag(12), "fmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(tag(36), "data");
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_EQ(local_audio::wav_header(4294967259u)[4], 0xff);  // the largest size that fits
}

}  // namespace
