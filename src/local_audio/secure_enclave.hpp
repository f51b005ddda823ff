// The key store's side of key wrapping: the native layer's functions with
// byte vectors in and out and their answers turned into error texts.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace secure_enclave {

using Bytes = std::vector<uint8_t>;

// True when a wrapping key can be kept on this machine.
bool available();

// A new wrapping key's blob, or "Secure Enclave: ключ не создан ({})".
zelt::result<Bytes> create_key();

// The secret wrapped for the blob's key, or "Secure Enclave: ключ записей не зашифрован ({})".
zelt::result<Bytes> wrap(std::span<const uint8_t> blob, std::span<const uint8_t> plaintext);

// The secret back, or "Secure Enclave: ключ записей не расшифрован (другой Mac или ключ удалён) ({})".
zelt::result<Bytes> unwrap(std::span<const uint8_t> blob, std::span<const uint8_t> wrapped);

// Removes the key of the blob from its store: for a new key whose key file
// could not be saved, which would otherwise be left behind for good.
void delete_key(std::span<const uint8_t> blob);

}  // namespace secure_enclave
