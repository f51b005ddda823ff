// The signalling WebSocket over TLS: one socket per connection attempt.
#pragma once

#include "base/result.hpp"
#include "keychain_tls/tls_config.hpp"
#include "zelt/next/connection.hpp"
#include "zelt/next/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zelt::next {

// Opens a "wss" URL over the TLS configuration: the host through the
// host-address overrides or DNS, TCP and TLS (the URL's host as server name
// and verified name) each within `limit`, then the opening handshake with the
// standard headers only, within `limit` too. Fails with the cause's text.
boost::asio::awaitable<result<std::shared_ptr<Transport>>> open_websocket(
    std::string url, hls::TlsConfig tls, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Builds the TLS configuration without client certificates (its error is
// returned unchanged), opens the socket and builds the connection on it; a
// socket that does not open gives "WebSocket {url}: {cause}".
boost::asio::awaitable<result<NextConnection::Opened>> connect(
    std::string url, std::string room_id, std::chrono::nanoseconds second = std::chrono::seconds(1));

}  // namespace zelt::next
