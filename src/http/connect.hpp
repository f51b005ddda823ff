// The connect stage shared by the HTTP client and the WebSocket client: a
// TCP connection within a time limit, through the host-address overrides,
// and the TLS handshake over the shared configuration.
#pragma once

#include "base/result.hpp"
#include "http/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Where a URL points: scheme ("https", "wss", …, lower case), host (lower
// case, an IPv6 address without brackets), port (the scheme's default when
// absent), the request target (path and query, "/" at least) and the text
// for a "Host" header.
struct Target {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string target;
  std::string host_header;
};

// Parses an absolute URL; default ports: 443 for https and wss, 80 for http and ws.
result<Target> parse_target(std::string_view url);

// Streams made here run on a strand of the runtime (their executor). Their
// time limits fire on that strand, so every operation on a stream, and its
// destruction, must happen there too: await run_on(stream.get_executor(), …)
// from other executors.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task);

// A TCP connection to the host and port, the host looked up (or taken from
// the overrides) and every address tried in turn within limits.connect. The
// stream runs on the runtime's io_context.
boost::asio::awaitable<result<std::unique_ptr<boost::beast::tcp_stream>>> connect_tcp(
    std::string host, uint16_t port, AddressOverrides overrides, Limits limits);

// connect_tcp, then the TLS handshake within limits.handshake: the host goes
// as server name (not for an address) and the server's certificate must be
// valid for it.
boost::asio::awaitable<result<std::unique_ptr<TlsStream>>> connect_tls(
    std::string host, uint16_t port, hls::TlsConfig tls, AddressOverrides overrides, Limits limits);

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task) {
  // co_spawn hands back a value it must be able to make empty; the results of
  // this program have none, hence the optional around them.
  auto [error, value] = co_await boost::asio::co_spawn(
      executor, detail::as_optional(std::move(task)), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace zelt::http
