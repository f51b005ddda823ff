/*
 * Builds the surroundings of a sign-in test in a fixed order: environment, certificates and trust,
 * the sign-on double, the key store, and last the process-wide sign-in settings and an empty
 * session slot. The settings and the slot belong to the process, so two worlds at once would
 * overwrite each other's.
 */
#include "support/sign_in_world.hpp"

#include "local_audio/local_audio.hpp"
#include "support/run_sync.hpp"
#include "trust/trust.hpp"
#include "zelt/login/login.hpp"
#include "zelt/session/session_file.hpp"

#include <stdexcept>

namespace zelt::testing {

void SignInWorld::write_pki(const std::filesystem::path& dir) {
  TestCa ca("Zelt Test Root");
  // One certificate serves both servers, so it names the host of the origin and the sign-on host.
  const auto server = ca.issue({"stand", {"zelt-stand.kimur.ru", "localhost"}});
  write_private_file(dir / "ca.pem", ca.cert_pem());
  write_private_file(dir / "server-cert.pem", server.cert_pem);
  write_private_file(dir / "server-key.pem", server.key_pem);
}

SignInWorld::SignInWorld(const std::optional<std::filesystem::path>& pki_dir) {
  // The variables are set before the key store is created. As members declared after m_home, they
  // are restored before the folder is removed.
  m_data_env = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (m_home.path() / "share").c_str());
  m_store_env = std::make_unique<ScopedEnv>("KIMUR_SE_STORE", "file");
  const auto pki = pki_dir.value_or(m_home.path() / "pki");
  if (!pki_dir) {
    std::filesystem::create_directories(pki);
    write_pki(pki);
  }
  trust::add_test_anchors(pki / "ca.pem");
  m_double = std::make_unique<SignOnDouble>(
      SignOnDouble::Options{m_home.path(), read_file(pki / "server-cert.pem"), read_file(pki / "server-key.pem")});
  m_origin = "https://zelt-stand.kimur.ru:" + std::to_string(m_double->service_port());

  m_store = local_audio::LocalAudio::create(m_home.path() / "share/ru.kimur.zelt");
  if (!m_store->prepare()) throw std::runtime_error("key store not ready");
  SignInSettings settings;
  settings.service_origin = m_origin;
  settings.sign_on_host = "localhost";
  settings.embedded = false;
  // The lambda owns the store and the flag jointly with this object, so it stays valid in the
  // settings after the world is gone. It reads the flag at each call, which lets set_cipher_ready
  // take effect later.
  settings.cipher_wait = CipherWait{[store = m_store, ready = m_ready]() -> std::shared_ptr<local_audio::LocalAudio> {
                                      return *ready ? store : nullptr;
                                    },
                                    3, std::chrono::milliseconds(1)};
  set_sign_in_settings(settings);
  // The session slot is the process's; a test starts with it empty.
  auto guard = run_sync(TOKEN().mutex.lock());
  TOKEN().session.reset();
}

SignInWorld::~SignInWorld() = default;

std::filesystem::path SignInWorld::session_file() const {
  return m_home.path() / "share/ru.kimur.zelt/zelt/session.enc";
}

void SignInWorld::set_cipher_ready(bool ready) { *m_ready = ready; }

std::optional<std::string> SignInWorld::saved_plaintext() const {
  // A missing file and one that does not decrypt both give nothing.
  if (!std::filesystem::exists(session_file())) return std::nullopt;
  const auto bytes = read_file(session_file());
  const auto plain = m_store->decrypt(kSessionChunk, 0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!plain) return std::nullopt;
  return std::string(plain.value().begin(), plain.value().end());
}

void SignInWorld::save_plaintext(const std::string& plain) const { save_session_plain(session_file(), m_store, plain); }

}  // namespace zelt::testing
