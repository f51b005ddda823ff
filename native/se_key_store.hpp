// Where the private halves of the key-wrapping keys live: the user's Secret
// Service, or owner-only files under the user's private data folder. Only the
// key-wrapping functions use this; the client's data directory never holds a
// private key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kimur::se {

enum class Backend : uint8_t { SecretService = 1, File = 2 };

// A private key's bytes, wiped when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  const uint8_t* data() const { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }

 private:
  std::vector<uint8_t> m_bytes;
};

// The key blob: "KZSE", a format version, the store, and a random 128-bit id.
// It names the key; it does not contain it.
struct Handle {
  Backend backend = Backend::File;
  std::array<uint8_t, 16> id{};
};
inline constexpr size_t kBlobSize = 4 + 1 + 1 + 16;
std::array<uint8_t, kBlobSize> encode(const Handle& handle);
std::optional<Handle> decode(std::span<const uint8_t> blob);

// True when the environment asks for the file store only.
bool file_store_forced();

// The file store's folder: $XDG_DATA_HOME (when absolute) or ~/.local/share,
// joined with "kimur-se-keys". Nothing when neither can be found.
std::optional<std::filesystem::path> file_store_dir();

// True when the file store's folder exists (or can be made) as a folder of
// this user that nobody else can enter.
bool file_store_usable();

// True when a Secret Service answers on the session bus.
bool secret_service_answers();

// Keeps a new key under the handle; false when the store refused it, with
// the reason in `why` when one is given (the Secret Service's answer).
bool store_key(const Handle& handle, std::span<const uint8_t> key, std::string* why = nullptr);

// Why a new key went to the file store although the Secret Service was to
// keep it; taken once by whoever reports it.
void note_fallback(std::string note);
std::optional<std::string> take_fallback_note();

// The key kept under the handle; nothing when the store has none (or refuses
// to give it).
std::optional<SecretBytes> load_key(const Handle& handle);

// Removes the key kept under the handle; missing keys are not an error.
void delete_key(const Handle& handle);

}  // namespace kimur::se
