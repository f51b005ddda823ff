// The signalling WebSocket over TLS: one socket per connection attempt.
#pragma once

#include "base/result.hpp"
#include "zelt/next/connection.hpp"
#include "zelt/next/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace zelt::next {

// Opens a "wss" URL: the host resolved through the host-address overrides or
// DNS, TCP, TLS with the URL's host as server name and verified name, then
// the opening handshake with the standard headers only. Each stage has the
// time limit `limit`. Fails with the cause's text.
boost::asio::awaitable<result<std::shared_ptr<Transport>>> open_websocket(
    std::string url, std::shared_ptr<boost::asio::ssl::context> tls,
    std::chrono::seconds limit = std::chrono::seconds(15));

// Opens the socket and builds the connection on it; fails with
// "WebSocket {url}: {cause}".
boost::asio::awaitable<result<NextConnection::Opened>> connect(
    std::string url, std::string room_id, std::shared_ptr<boost::asio::ssl::context> tls,
    std::chrono::nanoseconds second = std::chrono::seconds(1));

}  // namespace zelt::next
