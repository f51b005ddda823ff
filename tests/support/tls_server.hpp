// A small TLS server on 127.0.0.1 for trust and client-certificate tests:
// one connection at a time, one HTTP answer per connection, and a record of
// each handshake (which client certificate came, which scheme signed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

struct TlsServerOptions {
  std::string cert_chain_pem;  // the server's certificate, then its issuers
  std::string key_pem;
  bool request_client_cert = false;
  std::vector<std::string> acceptable_issuers_pem;  // CAs whose names the request lists
  std::string client_sigalgs;  // schemes the request offers (OpenSSL names), empty: defaults
  int max_version = 0;         // e.g. TLS1_2_VERSION; 0: TLS 1.3
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
};

struct TlsHandshake {
  bool completed = false;
  std::string client_subject;  // the client certificate's common name, empty when none came
  std::string client_issuer;
  std::string signature_scheme;  // e.g. "RSA_PSS_SHA256", "ECDSA_NISTP256_SHA256"; empty when none
  std::string request_head;
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const;
  std::vector<TlsHandshake> handshakes() const;
  // The handshakes once at least count have ended (a failed handshake is
  // recorded only after the client gave up).
  std::vector<TlsHandshake> wait_for_handshakes(size_t count) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zelt::testing
