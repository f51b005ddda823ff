// Everything a sign-in test needs around the client: a temporary home and
// data folder, a ready key store for the session file, a test certificate
// authority that the client trusts in this process, the sign-on double (the
// service at the stand's name, Navri at "localhost") and the sign-in
// settings pointing at it. The standalone calendar's Exchange reader asks a
// loopback port that refuses, never the organisation's servers.
#pragma once

#include "support/home_dir.hpp"
#include "support/refusing_exchange.hpp"
#include "support/signon_double.hpp"
#include "support/test_pki.hpp"
#include "zelt/api/api.hpp"

#include <memory>
#include <optional>
#include <string>

namespace local_audio {
class LocalAudio;
}

namespace zelt::testing {

class SignInWorld {
 public:
  // With a certificate authority of its own, or with the one kept in the
  // folder (a test that runs part of itself in another process).
  explicit SignInWorld(const std::optional<std::filesystem::path>& pki_dir = std::nullopt);
  ~SignInWorld();

  const std::string& origin() const { return m_origin; }
  SignOnDouble& service() { return *m_double; }
  const std::filesystem::path& home() const { return m_home.path(); }
  std::filesystem::path session_file() const;

  // The key store behind the session file; nothing makes it not ready but this.
  void set_cipher_ready(bool ready);
  std::shared_ptr<local_audio::LocalAudio> store() const { return m_store; }

  // The session in the session file, decrypted; nothing when there is none.
  std::optional<std::string> saved_plaintext() const;
  void save_plaintext(const std::string& plain) const;

  // Writes the certificate authority and the server's certificate into a
  // folder, for SignInWorld(pki_dir) in another process.
  static void write_pki(const std::filesystem::path& dir);

 private:
  TempHome m_home;
  std::unique_ptr<ScopedEnv> m_data_env;
  std::unique_ptr<ScopedEnv> m_store_env;
  std::shared_ptr<local_audio::LocalAudio> m_store;
  std::shared_ptr<bool> m_ready = std::make_shared<bool>(true);
  std::unique_ptr<SignOnDouble> m_double;
  std::string m_origin;
  RefusingExchange m_exchange;
};

}  // namespace zelt::testing
