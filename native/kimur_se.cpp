#include "kimur_se.h"

#include "se_key_store.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

using kimur::se::Backend;
using kimur::se::Handle;
using kimur::se::SecretBytes;

constexpr int64_t kNoKey = -1;
constexpr int64_t kTooSmall = -2;
constexpr int64_t kCrypto = -3;

constexpr size_t kPointSize = 65;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kOverhead = kPointSize + kNonceSize + kTagSize;  // 93

// The HKDF salt of every wrapping; the portal uses the same bytes.
constexpr unsigned char kLabel[] = "qwb-frame-sealing-lbl";
constexpr size_t kLabelSize = sizeof kLabel - 1;
static_assert(kLabelSize == 21);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Bytes that held key material, wiped when dropped.
struct Wiped {
  explicit Wiped(size_t n) : bytes(n) {}
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  std::vector<uint8_t> bytes;
};

// The one output rule: all bytes, or nothing and -2.
int64_t copy_out(std::span<const uint8_t> bytes, uint8_t* out, int64_t capacity) {
  if (capacity < 0 || static_cast<uint64_t>(capacity) < bytes.size()) return kTooSmall;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int64_t>(bytes.size());
}

// A pointer and length pair from the caller is usable when the length is not
// negative and the pointer is there whenever bytes are expected.
bool valid(const void* p, int64_t length) { return length >= 0 && (p != nullptr || length == 0); }

bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

// The private key a blob names, or nothing when its store has none.
Pkey key_of_blob(const uint8_t* blob, int64_t blob_len) {
  const auto handle = kimur::se::decode(std::span(blob, static_cast<size_t>(blob_len)));
  if (!handle) return nullptr;
  const auto der = kimur::se::load_key(*handle);
  if (!der) return nullptr;
  const unsigned char* p = der->data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  if (!key || !is_p256(key.get())) return nullptr;
  return key;
}

Pkey generate_p256() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The public key in uncompressed X9.63 form (65 bytes).
std::optional<std::array<uint8_t, kPointSize>> public_point(EVP_PKEY* key) {
  std::array<uint8_t, kPointSize> point{};
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != kPointSize || point[0] != 0x04) {
    return std::nullopt;
  }
  return point;
}

// Reads an uncompressed P-256 point and checks that it lies on the curve, so
// that a forged point cannot leak bits of the private key through the agreement.
Pkey point_key(std::span<const uint8_t, kPointSize> point) {
  if (point[0] != 0x04) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// ECDH, then HKDF-SHA-256 (salt: the label, info: the ephemeral point) to the AES key.
bool derive_key(EVP_PKEY* own, EVP_PKEY* peer, std::span<const uint8_t, kPointSize> info, Wiped& aes_key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0) {
    return false;
  }
  Wiped shared(length);
  if (EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &length) != 1) return false;
  shared.bytes.resize(length);

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.bytes.data(), shared.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(kLabel), kLabelSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  aes_key.bytes.assign(kKeySize, 0);
  return EVP_KDF_derive(kctx.get(), aes_key.bytes.data(), kKeySize, params) == 1;
}

// AES-256-GCM without associated data. Encrypting writes ciphertext and tag;
// decrypting checks the tag and fails on any mismatch.
bool gcm(bool encrypt, const Wiped& key, const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
         uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return false;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.bytes.data(), nonce, encrypt ? 1 : 0, nullptr) != 1) {
    return false;
  }
  int written = 0;
  size_t done = 0;
  // EVP takes int lengths; walk larger secrets in slices.
  while (done < n) {
    const int slice = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, slice) != 1 || written != slice) return false;
    done += static_cast<size_t>(slice);
  }
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  uint8_t last[16];
  if (EVP_CipherFinal_ex(ctx.get(), last, &written) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

// Keeps a new private key and answers its handle: in the Secret Service when
// one takes it, else in the file store.
std::optional<Handle> keep(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return std::nullopt;
  const SecretBytes bytes(std::span<const uint8_t>(der, static_cast<size_t>(length)));
  OPENSSL_clear_free(der, static_cast<size_t>(length));

  Handle handle;
  if (RAND_bytes(handle.id.data(), static_cast<int>(handle.id.size())) != 1) return std::nullopt;
  const std::span<const uint8_t> view(bytes.data(), bytes.size());
  std::string refused;
  if (!kimur::se::file_store_forced()) {
    handle.backend = Backend::SecretService;
    if (kimur::se::store_key(handle, view, &refused)) return handle;
  }
  handle.backend = Backend::File;
  if (!kimur::se::store_key(handle, view)) return std::nullopt;
  // Nothing else would say why the key is not in the keyring, nor why its
  // making took so long when the service did not answer.
  if (!refused.empty()) {
    kimur::se::note_fallback("служба ключей (Secret Service) " + refused +
                             ": ключ записей хранится в файле в " +
                             kimur::se::file_store_dir().value_or("?").string());
  }
  return handle;
}

}  // namespace

extern "C" {

bool kimur_se_available(void) {
  if (kimur::se::file_store_usable()) return true;
  return !kimur::se::file_store_forced() && kimur::se::secret_service_answers();
}

int64_t kimur_se_create(uint8_t* out, int64_t capacity) {
  if (!valid(out, capacity)) return kNoKey;
  // The blob's size is fixed: a buffer too small is refused before any key
  // exists, so no key is left behind in a store that nobody can name.
  if (static_cast<uint64_t>(capacity) < kimur::se::kBlobSize) return kTooSmall;
  const Pkey key = generate_p256();
  if (!key) return kNoKey;
  const auto handle = keep(key.get());
  if (!handle) return kNoKey;
  const auto blob = kimur::se::encode(*handle);
  const int64_t written = copy_out(blob, out, capacity);
  if (written < 0) kimur::se::delete_key(*handle);
  return written;
}

int64_t kimur_se_delete(const uint8_t* blob, int64_t blob_len) {
  if (!valid(blob, blob_len)) return kNoKey;
  const auto handle = kimur::se::decode({blob, static_cast<size_t>(blob_len)});
  if (!handle) return kNoKey;
  kimur::se::delete_key(*handle);
  return 0;
}

int64_t kimur_se_wrap(const uint8_t* blob, int64_t blob_len, const uint8_t* secret, int64_t secret_len,
                      uint8_t* out, int64_t capacity) {
  if (!valid(blob, blob_len) || !valid(secret, secret_len) || !valid(out, capacity)) return kNoKey;
  const Pkey recipient = key_of_blob(blob, blob_len);
  if (!recipient) return kNoKey;
  const size_t n = static_cast<size_t>(secret_len);
  if (static_cast<uint64_t>(capacity) < kOverhead + n) return kTooSmall;

  const Pkey ephemeral = generate_p256();
  if (!ephemeral) return kCrypto;
  const auto point = public_point(ephemeral.get());
  if (!point) return kCrypto;
  Wiped aes_key(kKeySize);
  if (!derive_key(ephemeral.get(), recipient.get(), *point, aes_key)) return kCrypto;

  std::vector<uint8_t> wrapped(kOverhead + n);
  std::memcpy(wrapped.data(), point->data(), kPointSize);
  uint8_t* nonce = wrapped.data() + kPointSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return kCrypto;
  if (!gcm(true, aes_key, nonce, secret, n, nonce + kNonceSize, nonce + kNonceSize + n)) return kCrypto;
  return copy_out(wrapped, out, capacity);
}

int64_t kimur_se_unwrap(const uint8_t* blob, int64_t blob_len, const uint8_t* wrapped, int64_t wrapped_len,
                        uint8_t* out, int64_t capacity) {
  if (!valid(blob, blob_len) || !valid(wrapped, wrapped_len) || !valid(out, capacity)) return kNoKey;
  if (wrapped_len < static_cast<int64_t>(kPointSize) + 1) return kNoKey;
  const Pkey own = key_of_blob(blob, blob_len);
  if (!own) return kNoKey;

  const std::span<const uint8_t, kPointSize> point(wrapped, kPointSize);
  const Pkey ephemeral = point_key(point);
  if (!ephemeral) return kCrypto;
  Wiped aes_key(kKeySize);
  if (!derive_key(own.get(), ephemeral.get(), point, aes_key)) return kCrypto;
  const size_t combined = static_cast<size_t>(wrapped_len) - kPointSize;
  if (combined < kNonceSize + kTagSize) return kCrypto;

  const size_t n = combined - kNonceSize - kTagSize;
  const uint8_t* nonce = wrapped + kPointSize;
  std::vector<uint8_t> tag(nonce + kNonceSize + n, nonce + kNonceSize + n + kTagSize);
  Wiped secret(n);
  if (!gcm(false, aes_key, nonce, nonce + kNonceSize, n, secret.bytes.data(), tag.data())) return kCrypto;
  return copy_out(secret.bytes, out, capacity);
}

}  // extern "C"
