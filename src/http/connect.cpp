/*
 * Takes a URL apart and builds the connection to its server in two stages, TCP and then TLS. Each
 * new connection gets its own strand, and both stages run there through run_on, because the
 * stream's timers fire on it. The stream passes from the TCP stage into the TLS stage by
 * ownership, and a failed stage drops it and returns an error text instead. Time limits are armed
 * for a stage and switched off at its end, so the caller sets its own for later reads and writes.
 */
#include "http/connect.hpp"

#include "base/process.hpp"
#include "keychain_tls/tls_native.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>

namespace zelt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Errors arrive as the first element of the awaited tuple instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Changes only the bytes A to Z, whatever the locale. ClientBuilder::resolve lowers its keys the
// same way, so override lookups match.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// Zero stands for a scheme without a known port; parse_target refuses it unless the URL names a
// port itself.
uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

}  // namespace

result<Target> parse_target(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("неверный адрес " + std::string(url) + ": " + parsed.error().message());
  const auto& u = *parsed;
  Target target;
  target.scheme = lower_ascii(u.scheme());
  // A URL such as "mailto:a@b" parses but names no server.
  if (!u.has_authority() || u.encoded_host().empty()) {
    return fail("неверный адрес " + std::string(url) + ": нет сервера");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      target.host = std::string(u.host_address());
      break;
    case boost::urls::host_type::name:
      target.host = lower_ascii(u.host());
      break;
    default:
      return fail("неверный адрес " + std::string(url) + ": неподдерживаемый сервер");
  }
  target.port = default_port(target.scheme);
  if (u.has_port()) {
    // port_number() is also 0 for a number beyond 65535, so ":70000" is refused like ":0" and a
    // bare ":".
    if (u.port().empty() || u.port_number() == 0) {
      return fail("неверный адрес " + std::string(url) + ": неверный порт");
    }
    target.port = u.port_number();
  }
  if (target.port == 0) return fail("неверный адрес " + std::string(url) + ": неизвестная схема");
  target.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target.target += "?" + std::string(u.encoded_query());
  target.host_header = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) target.host_header = "[" + target.host_header + "]";
  if (u.has_port() && target.port != default_port(target.scheme)) {
    target.host_header += ":" + std::to_string(target.port);
  }
  return target;
}

namespace {

// The steps of connect_tcp, on the strand that the new stream will use.
asio::awaitable<result<std::unique_ptr<beast::tcp_stream>>> connect_tcp_on(
    asio::strand<asio::io_context::executor_type> io, std::string host, uint16_t port,
    AddressOverrides overrides, Limits limits) {
  // One deadline covers lookup and connect together: with a limit of 15 s, a lookup of 4 s leaves
  // 11 s for connecting.
  const auto deadline = std::chrono::steady_clock::now() + limits.connect;
  const std::string where = host + ":" + std::to_string(port);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (const auto it = overrides.find(host); it != overrides.end()) {
    endpoints.emplace_back(it->second, port);
  } else if (const auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, port);
  } else {
    // The resolver has no time limit of its own: a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(io);
    auto timer = std::make_shared<asio::steady_timer>(io, deadline);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    // The handler shares ownership of the resolver and the flag, since it may still run,
    // cancelled, after this coroutine has ended.
    timer->async_wait([resolver, timed_out](boost::system::error_code wait_ec) {
      if (!wait_ec) {
        timed_out->store(true);
        resolver->cancel();
      }
    });
    auto [resolve_ec, results] =
        co_await resolver->async_resolve(host, std::to_string(port), use_tuple);
    timer->cancel();
    // Checked before resolve_ec, because a lookup cancelled by the timer would otherwise be
    // reported as a plain cancellation.
    if (timed_out->load()) co_return fail("не удалось найти адрес " + host + ": время ожидания истекло");
    if (resolve_ec) co_return fail("не удалось найти адрес " + host + ": " + resolve_ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto stream = std::make_unique<beast::tcp_stream>(io);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The lookup may have used up the whole limit, leaving zero or less; the connect then still gets
  // 1 ms.
  stream->expires_after(std::max(left, std::chrono::milliseconds(1)));
  auto [connect_ec, connected] = co_await stream->async_connect(endpoints, use_tuple);
  (void)connected;
  if (connect_ec == beast::error::timeout) co_return fail("нет соединения с " + where + ": время ожидания истекло");
  if (connect_ec) co_return fail("нет соединения с " + where + ": " + connect_ec.message());
  // Without this the connect deadline would stay armed and could cut off later operations on the
  // stream.
  stream->expires_never();
  // Child processes the toolkit starts must not keep the connection open.
  (void)process::close_on_exec(stream->socket().native_handle());
  // Sends small writes at once instead of gathering them. The error code overload keeps a failure
  // from throwing, and the connection is used regardless.
  stream->socket().set_option(tcp::no_delay(true), ec);
  co_return stream;
}

// The TLS handshake, on the stream's strand.
asio::awaitable<result<std::unique_ptr<TlsStream>>> handshake_on(std::unique_ptr<beast::tcp_stream> tcp,
                                                                 std::string host, hls::TlsConfig tls,
                                                                 Limits limits) {
  if (!tls.context()) co_return fail("TLS с " + host + ": нет настройки TLS");
  auto stream = std::make_unique<TlsStream>(std::move(*tcp), tls.context()->ssl);
  tcp.reset();
  // Must come before the handshake, whose first message already carries the server name.
  if (!hls::detail::prepare_connection(stream->native_handle(), host)) {
    // OpenSSL keeps its error queue per thread, so entries left here could be taken for the
    // failure of another connection on the same thread.
    ERR_clear_error();
    co_return fail("TLS с " + host + ": недопустимое имя сервера");
  }
  beast::get_lowest_layer(*stream).expires_after(limits.handshake);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
  beast::get_lowest_layer(*stream).expires_never();
  if (ec) {
    // The verification reason is asked for first, as the handshake's error code would only say in
    // general that the certificate failed.
    const std::string refused = hls::detail::verification_failure(stream->native_handle());
    ERR_clear_error();
    if (!refused.empty()) co_return fail("TLS с " + host + ": сертификат сервера не принят (" + refused + ")");
    // When the TCP layer's limit expires, the TLS layer above may see just a cancelled read or
    // write, so both codes count as a timeout.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      co_return fail("TLS с " + host + ": время ожидания истекло");
    }
    co_return fail("TLS с " + host + ": " + ec.message());
  }
  co_return stream;
}

}  // namespace

asio::awaitable<result<std::unique_ptr<beast::tcp_stream>>> connect_tcp(std::string host, uint16_t port,
                                                                        AddressOverrides overrides,
                                                                        Limits limits) {
  // The same strand is both the executor of the coroutine and that of the stream it creates, so
  // timer handlers and coroutine steps never overlap.
  auto strand = asio::make_strand(zelt::runtime::io());
  co_return co_await run_on(strand, connect_tcp_on(strand, std::move(host), port, std::move(overrides), limits));
}

asio::awaitable<result<std::unique_ptr<TlsStream>>> connect_tls(std::string host, uint16_t port,
                                                                hls::TlsConfig tls,
                                                                AddressOverrides overrides,
                                                                Limits limits) {
  // The host is copied here, not moved, because the handshake needs it again.
  auto tcp_stream = co_await connect_tcp(host, port, std::move(overrides), limits);
  if (!tcp_stream) co_return fail(tcp_stream.error());
  auto tcp = std::move(tcp_stream).value();
  // Fetched before the call, since the stream is moved away in the same argument list and
  // arguments have no fixed order of evaluation.
  const auto executor = tcp->get_executor();
  co_return co_await run_on(executor, handshake_on(std::move(tcp), std::move(host), std::move(tls), limits));
}

}  // namespace zelt::http
