// The OpenSSL side of the TLS configuration, for the code that opens
// connections (the HTTP client's connect stage, the WebSocket).
#pragma once

#include "keychain_tls/tls_config.hpp"

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>

namespace hls::detail {

struct TlsContext {
  explicit TlsContext(bool with_client_certs);
  boost::asio::ssl::context ssl;
  bool client_certs = false;
};

// Prepares a new connection for a server: the server name sent (not for an
// address), and the name or address that the certificate must carry.
// False when OpenSSL refuses the name.
bool prepare_connection(SSL* ssl, std::string_view host);

// The name or address a connection's certificate is checked against.
std::string expected_host(SSL* ssl);

// Why a handshake failed, in words: OpenSSL's verification result when the
// server's certificate was refused, else empty.
std::string verification_failure(SSL* ssl);

}  // namespace hls::detail
