// The OpenSSL side of an identity's key, for the TLS configuration.
#pragma once

#include "client_cert/identity_store.hpp"

#include <openssl/evp.h>

namespace client_cert {

struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* key) : pkey(key) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

}  // namespace client_cert
