// The local key store and record cipher: one 32-byte data key per data
// directory, kept wrapped in "local-audio/key.se", and the AES-256-GCM chunk
// cipher built on it. Everything private that the client stores (the saved
// session, every recording track) goes through it.
#pragma once

#include "base/result.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace local_audio {

using Bytes = std::vector<uint8_t>;
using IntegrityKey = std::array<uint8_t, 32>;

// A chunk is a 12-byte nonce, the ciphertext and a 16-byte tag.
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kChunkOverhead = kNonceSize + kTagSize;

class LocalAudio {
 public:
  // Sets the root (the data directory joined with "local-audio"); touches no file.
  explicit LocalAudio(const std::filesystem::path& data_dir);
  ~LocalAudio();
  LocalAudio(const LocalAudio&) = delete;
  LocalAudio& operator=(const LocalAudio&) = delete;

  // The shared store for a data directory.
  static std::shared_ptr<LocalAudio> create(const std::filesystem::path& data_dir);

  // Loads the data key from "key.se", or makes and saves a new one when the
  // file does not exist, and sets the cipher (once: a second call keeps the
  // first). Answers the integrity key. A damaged or foreign key file is
  // reported and left as it is.
  zelt::result<IntegrityKey> prepare();

  // True once the cipher is set; never blocks.
  bool ready() const;

  // The nonce, ciphertext and tag of the plaintext, bound to "{name}/{index}".
  zelt::result<Bytes> encrypt(std::string_view name, uint32_t index, std::span<const uint8_t> plaintext) const;

  // The plaintext of a chunk made by encrypt with the same name and index.
  zelt::result<Bytes> decrypt(std::string_view name, uint32_t index, std::span<const uint8_t> chunk) const;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path key_file() const { return m_root / "key.se"; }

 private:
  struct Cipher;
  const Cipher* cipher() const { return m_cipher.load(std::memory_order_acquire); }

  std::filesystem::path m_root;
  // Set once by prepare and immutable afterwards: readers need no lock.
  std::atomic<Cipher*> m_cipher{nullptr};
};

// The 44-byte WAV header of the internal audio format (PCM, 16,000 Hz, mono,
// 16-bit) for data_len bytes of samples; the caller keeps data_len at most
// 4,294,967,259 so that the RIFF size fits.
std::array<uint8_t, 44> wav_header(uint32_t data_len);

}  // namespace local_audio
