/*
 * Hands byte vectors to the native kimur_se calls and turns their signed answers into results.
 * Creating, wrapping and unwrapping each fill a fresh buffer and let one helper judge the code:
 * negative becomes an error text, anything else is the length to keep. No state is kept between
 * calls; the key's blob is passed in each time.
 */
#include "local_audio/secure_enclave.hpp"

#include "kimur_se.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace secure_enclave {
namespace {

// Every call gets a zero-filled buffer of this size, as the native side expects.
constexpr int64_t kBuffer = 1024;

// Turns a native answer into the first min(answer, 1024) bytes or the error text.
zelt::result<Bytes> answer(int64_t code, Bytes& buffer, const char* what) {
  if (code < 0) {
    // Wipes whatever a failed call left behind; unlike a plain memset, this cannot be optimised
    // away.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return zelt::fail("Secure Enclave: " + std::string(what) + " (" + std::to_string(code) + ")");
  }
  // An answer of 60 keeps 60 bytes and 0 gives an empty vector; the cap means resize never grows
  // the buffer.
  buffer.resize(static_cast<size_t>(std::min(code, kBuffer)));
  return std::move(buffer);
}

}  // namespace

bool available() { return kimur_se_available(); }

zelt::result<Bytes> create_key() {
  Bytes buffer(kBuffer, 0);
  return answer(kimur_se_create(buffer.data(), kBuffer), buffer, "ключ не создан");
}

zelt::result<Bytes> wrap(std::span<const uint8_t> blob, std::span<const uint8_t> plaintext) {
  Bytes buffer(kBuffer, 0);
  const int64_t code = kimur_se_wrap(blob.data(), static_cast<int64_t>(blob.size()), plaintext.data(),
                                     static_cast<int64_t>(plaintext.size()), buffer.data(), kBuffer);
  return answer(code, buffer, "ключ записей не зашифрован");
}

zelt::result<Bytes> unwrap(std::span<const uint8_t> blob, std::span<const uint8_t> wrapped) {
  Bytes buffer(kBuffer, 0);
  const int64_t code = kimur_se_unwrap(blob.data(), static_cast<int64_t>(blob.size()), wrapped.data(),
                                       static_cast<int64_t>(wrapped.size()), buffer.data(), kBuffer);
  return answer(code, buffer, "ключ записей не расшифрован (другой Mac или ключ удалён)");
}

void delete_key(std::span<const uint8_t> blob) {
  kimur_se_delete(blob.data(), static_cast<int64_t>(blob.size()));
}

}  // namespace secure_enclave
