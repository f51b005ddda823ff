#include "local_audio/local_audio.hpp"

#include "base/files.hpp"
#include "local_audio/secure_enclave.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace local_audio {
namespace {

constexpr size_t kKeySize = 32;

// The label of the integrity key: the same in every build and on every machine.
constexpr char kIntegrityLabel[] = "kimur-zelt:page-bundle:checks";
static_assert(sizeof kIntegrityLabel - 1 == 29);

std::string system_error_text(int error) { return std::system_category().message(error); }

// Random bytes from the operating system's random source.
bool system_random(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string associated_data(std::string_view name, uint32_t index) {
  std::string aad(name);
  aad += '/';
  aad += std::to_string(index);
  return aad;
}

// Key bytes that are wiped when dropped.
struct WipedBytes {
  Bytes bytes;
  explicit WipedBytes(Bytes b) : bytes(std::move(b)) {}
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
};

// A key file is a few hundred bytes; one far larger is damaged, and is never
// read into memory.
constexpr uint64_t kKeyFileLimit = 64 * 1024;

// Reads the whole key file; the error is the system's error number. A FIFO
// or a device in its place is refused at once, never waited on.
using ReadResult = zelt::outcome::basic_result<Bytes, int, zelt::outcome::policy::terminate>;
ReadResult read_whole(const std::filesystem::path& file) {
  Bytes content;
  if (const int error = zelt::files::read_stored(file, kKeyFileLimit, content)) return zelt::outcome::failure(error);
  return content;
}

// Writes the key file through the temporary file and a rename. The rename
// never replaces a key file that appeared in the meantime: that key may
// already protect data.
zelt::result<void> save_key_file(const std::filesystem::path& root, std::span<const uint8_t> content) {
  const auto fail_with = [](int error) { return zelt::fail("ключ записей не сохранён: " + system_error_text(error)); };
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return zelt::fail("ключ записей не сохранён: " + ec.message());

  const auto tmp = root / "key.se.tmp";
  const auto target = root / "key.se";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail_with(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(errno);
  // Flushed before the rename: a key file that is empty after a crash would
  // cut off every recording made with the key.
  const bool written = zelt::files::write_all(fd, content) == 0 && ::fsync(fd) == 0;
  const int write_error = errno;
  if (::close(fd) != 0 || !written) return fail_with(written ? errno : write_error);

  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the no-replace flag get a link, which also never replaces.
    if (errno != EINVAL && errno != ENOSYS) return fail_with(errno);
    if (::link(tmp.c_str(), target.c_str()) != 0) return fail_with(errno);
    ::unlink(tmp.c_str());
  }
  if (const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return zelt::ok();
}

// A new data key, wrapped for the blob's key and checked, as the content of a
// key file.
zelt::result<Bytes> create_key_file(std::span<const uint8_t> blob, Bytes& data_key) {
  data_key.assign(kKeySize, 0);
  if (!system_random(data_key.data(), data_key.size())) {
    return zelt::fail("ключ записей не сохранён: " + system_error_text(errno));
  }
  BOOST_OUTCOME_TRY(auto wrapped, secure_enclave::wrap(blob, data_key));
  // The key is saved only once it is known to open again.
  BOOST_OUTCOME_TRY(auto check, secure_enclave::unwrap(blob, wrapped));
  const WipedBytes opened(std::move(check));
  if (opened.bytes != data_key) return zelt::fail("Secure Enclave: проверка ключа не прошла");

  Bytes content;
  const auto length = static_cast<uint32_t>(blob.size());
  for (int shift = 0; shift < 32; shift += 8) content.push_back(static_cast<uint8_t>(length >> shift));
  content.insert(content.end(), blob.begin(), blob.end());
  content.insert(content.end(), wrapped.begin(), wrapped.end());
  return content;
}

}  // namespace

struct LocalAudio::Cipher {
  std::array<uint8_t, kKeySize> key{};
  EVP_CIPHER* aes = nullptr;  // fetched once, used by every chunk

  ~Cipher() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(aes);
  }
};

LocalAudio::LocalAudio(const std::filesystem::path& data_dir) : m_root(data_dir / "local-audio") {}

LocalAudio::~LocalAudio() { delete m_cipher.load(std::memory_order_acquire); }

std::shared_ptr<LocalAudio> LocalAudio::create(const std::filesystem::path& data_dir) {
  return std::make_shared<LocalAudio>(data_dir);
}

bool LocalAudio::ready() const { return cipher() != nullptr; }

zelt::result<IntegrityKey> LocalAudio::prepare() {
  if (!secure_enclave::available()) {
    return zelt::fail("хранилище ключа записей недоступно (Secure Enclave, TPM, DPAPI)");
  }
  WipedBytes data_key({});
  auto content = read_whole(key_file());
  if (content) {
    const Bytes& file = content.value();
    if (file.size() < 4) return zelt::fail("файл ключа записей повреждён");
    const uint64_t blob_len = uint64_t{file[0]} | uint64_t{file[1]} << 8 | uint64_t{file[2]} << 16 |
                              uint64_t{file[3]} << 24;
    if (file.size() < 4 + blob_len) return zelt::fail("файл ключа записей повреждён");
    const std::span<const uint8_t> all(file);
    BOOST_OUTCOME_TRY(auto key, secure_enclave::unwrap(all.subspan(4, blob_len), all.subspan(4 + blob_len)));
    data_key.bytes = std::move(key);
  } else if (content.error() == ENOENT) {
    BOOST_OUTCOME_TRY(auto blob, secure_enclave::create_key());
    const auto fresh = create_key_file(blob, data_key.bytes);
    const zelt::result<void> saved = fresh ? save_key_file(m_root, fresh.value()) : zelt::fail(fresh.error());
    if (!saved) {
      // Nothing names a key whose key file was not saved: it is removed
      // again, or every start that cannot save would leave one more behind.
      secure_enclave::delete_key(blob);
      return zelt::fail(saved.error());
    }
  } else if (content.error() == EFBIG) {
    // Far larger than any key file: damaged, and left as it is.
    return zelt::fail("файл ключа записей повреждён");
  } else {
    return zelt::fail("не удалось прочитать ключ записей: " + zelt::files::stored_error_text(content.error()));
  }

  if (data_key.bytes.size() != kKeySize) return zelt::fail("Invalid Length");
  auto made = std::make_unique<Cipher>();
  std::copy(data_key.bytes.begin(), data_key.bytes.end(), made->key.begin());
  made->aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!made->aes) return zelt::fail("Invalid Length");

  IntegrityKey integrity{};
  size_t integrity_len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, made->key.data(), made->key.size(),
                 reinterpret_cast<const unsigned char*>(kIntegrityLabel), sizeof kIntegrityLabel - 1,
                 integrity.data(), integrity.size(), &integrity_len) ||
      integrity_len != integrity.size()) {
    return zelt::fail("Invalid Length");
  }

  // The first cipher set stays for the life of the store.
  Cipher* expected = nullptr;
  if (m_cipher.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    made.release();
  }
  return integrity;
}

zelt::result<Bytes> LocalAudio::encrypt(std::string_view name, uint32_t index,
                                        std::span<const uint8_t> plaintext) const {
  uint8_t nonce[kNonceSize];
  const bool have_nonce = system_random(nonce, sizeof nonce);
  const std::string aad = associated_data(name, index);
  const Cipher* c = cipher();
  if (!c) return zelt::fail("ключ локальных записей недоступен");
  const auto failed = [] { return zelt::fail("не удалось зашифровать кусок"); };
  if (!have_nonce || aad.size() > INT_MAX) return failed();

  Bytes chunk(kNonceSize + plaintext.size() + kTagSize);
  std::memcpy(chunk.data(), nonce, kNonceSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return failed();
  int len = 0;
  bool sealed = EVP_EncryptInit_ex2(ctx, c->aes, c->key.data(), nonce, nullptr) == 1 &&
                EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                                  static_cast<int>(aad.size())) == 1;
  uint8_t* out = chunk.data() + kNonceSize;
  for (size_t done = 0; sealed && done < plaintext.size();) {
    const int slice = static_cast<int>(std::min<size_t>(plaintext.size() - done, 1 << 30));
    sealed = EVP_EncryptUpdate(ctx, out + done, &len, plaintext.data() + done, slice) == 1 && len == slice;
    done += static_cast<size_t>(slice);
  }
  sealed = sealed && EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!sealed) return failed();
  return chunk;
}

zelt::result<Bytes> LocalAudio::decrypt(std::string_view name, uint32_t index,
                                        std::span<const uint8_t> chunk) const {
  if (chunk.size() < kNonceSize) return zelt::fail("кусок " + std::to_string(index) + " повреждён");
  const std::string aad = associated_data(name, index);
  const Cipher* c = cipher();
  if (!c) return zelt::fail("ключ локальных записей недоступен");
  const auto failed = [index] {
    return zelt::fail("кусок " + std::to_string(index) + " не расшифровывается: другой ключ или файл повреждён");
  };
  // Too short to hold a tag: nothing to authenticate, and nothing may be read
  // before the nonce's end.
  if (chunk.size() < kChunkOverhead || aad.size() > INT_MAX) return failed();

  const size_t n = chunk.size() - kChunkOverhead;
  const uint8_t* in = chunk.data() + kNonceSize;
  Bytes plain(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return failed();
  int len = 0;
  bool opened = EVP_DecryptInit_ex2(ctx, c->aes, c->key.data(), chunk.data(), nullptr) == 1 &&
                EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                                  static_cast<int>(aad.size())) == 1;
  for (size_t done = 0; opened && done < n;) {
    const int slice = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    opened = EVP_DecryptUpdate(ctx, plain.data() + done, &len, in + done, slice) == 1 && len == slice;
    done += static_cast<size_t>(slice);
  }
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + n, kTagSize);
  uint8_t last[16];
  opened = opened && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx, last, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!opened) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failed();
  }
  return plain;
}

std::array<uint8_t, 44> wav_header(uint32_t data_len) {
  std::array<uint8_t, 44> h{};
  const auto put = [&h](size_t at, const char* text) { std::memcpy(h.data() + at, text, 4); };
  const auto u32 = [&h](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto u16 = [&h](size_t at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put(0, "RIFF");
  u32(4, data_len + 36);
  put(8, "WAVE");
  put(12, "fmt ");
  u32(16, 16);
  u16(20, 1);
  u16(22, 1);
  u32(24, 16000);
  u32(28, 32000);
  u16(32, 2);
  u16(34, 16);
  put(36, "data");
  u32(40, data_len);
  return h;
}

}  // namespace local_audio
