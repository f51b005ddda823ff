// The recordings' record cipher: the process-wide slot that start-up fills
// with the local key store, and the recording key gate that everything which
// encrypts or decrypts a recording passes first.
#pragma once

#include <memory>

namespace local_audio {
class LocalAudio;
}

namespace zelt::recordings {

// What a recording operation fails with when the gate is closed.
inline constexpr const char* kKeyUnavailable = "ключ Zevire (Secure Enclave) недоступен — запись не ведётся";

// Installs the store as the cipher of all recording track files, once per
// process: a later call leaves the first store in place and drops its argument.
void set_cipher(std::shared_ptr<local_audio::LocalAudio> store);

// The store in the slot; empty before start-up has set it.
std::shared_ptr<local_audio::LocalAudio> cipher();

// The recording key gate: the store when the slot is set and its key is
// loaded, otherwise empty. Both tests are lock-free reads; it never waits.
std::shared_ptr<local_audio::LocalAudio> ready_cipher();

}  // namespace zelt::recordings
