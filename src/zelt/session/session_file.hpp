// The session file "zelt/session.enc": the saved login, kept as one chunk of
// the local key store's record cipher (name "zelt-session", index 0), so that
// it opens only in its own place and only with this user's key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace local_audio {
class LocalAudio;
}

namespace zelt {

inline constexpr const char* kSessionChunk = "zelt-session";

// A saved session is a few kilobytes; a file past this is damaged.
inline constexpr uint64_t kSessionFileLimit = 16 * 1024 * 1024;

// data directory / "zelt" / "session.enc".
std::filesystem::path session_path();

// The key store when start-up has registered it and its cipher is ready;
// never waits.
std::shared_ptr<local_audio::LocalAudio> session_cipher();

// Encrypts the plaintext and replaces the file with it (0600, through a
// temporary file). Without plaintext or without a ready cipher nothing is
// written and nothing reported; a failure to encrypt or write is reported
// once to the error log as "сессия Zelt не сохранена: {}".
void save_session_plain(const std::filesystem::path& file, const std::shared_ptr<local_audio::LocalAudio>& cipher,
                        const std::optional<std::string>& plain);

// How long the reader waits for the key store's cipher.
struct CipherWait {
  std::function<std::shared_ptr<local_audio::LocalAudio>()> source = session_cipher;
  int tries = 50;
  std::chrono::milliseconds pause{100};
};

// The decrypted plaintext of the file; nothing when the file is missing or
// the cipher is not ready in time (silently), or when it cannot be read (not
// a regular file, larger than the limit) or does not decrypt
// ("[zelt] сохранённая сессия не читается: {}").
boost::asio::awaitable<std::optional<std::string>> load_session_plain(std::filesystem::path file,
                                                                      CipherWait wait = {});

}  // namespace zelt
