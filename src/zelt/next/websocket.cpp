#include "zelt/next/websocket.hpp"

#include "resolve/resolve.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <atomic>

namespace zelt::next {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  std::string out = "CloseFrame { code: " + std::to_string(static_cast<unsigned>(reason.code)) + ", reason: \"";
  out.append(reason.reason.data(), reason.reason.size());
  return out + "\" }";
}

// Runs an operation on the strand and waits for it there; the value travels
// in an optional because the spawn needs a default-constructible result.
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> operation) {
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
  auto value = co_await asio::co_spawn(strand, wrapped(std::move(operation)), asio::use_awaitable);
  co_return std::move(*value);
}

// The socket lives on its own strand: every operation on it is started there,
// so a read and a write in flight never touch the stream at the same time.
class WebSocketTransport final : public Transport, public std::enable_shared_from_this<WebSocketTransport> {
 public:
  WebSocketTransport(Strand strand, std::shared_ptr<asio::ssl::context> tls)
      : m_strand(strand), m_tls(std::move(tls)), m_ws(strand, *m_tls) {}

  Stream& stream() { return m_ws; }
  const Strand& strand() const { return m_strand; }

  asio::awaitable<result<void>> write_text(std::string text) override {
    auto self = shared_from_this();
    co_return co_await on_strand<result<void>>(
        m_strand, [](std::shared_ptr<WebSocketTransport> self, std::string text) -> asio::awaitable<result<void>> {
          self->m_ws.text(true);
          // (No structured bindings across co_await: gcc 12 miscompiles them.)
          auto written = co_await self->m_ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
          const beast::error_code ec = std::get<0>(written);
          if (ec) co_return fail(ec.message());
          co_return ok();
        }(self, std::move(text)));
  }

  asio::awaitable<Frame> read() override {
    co_return co_await on_strand<Frame>(m_strand, read_on_strand(shared_from_this()));
  }

  void close() override {
    m_closed = true;
    asio::post(m_strand, [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->m_ws).close();
    });
  }

 private:
  static asio::awaitable<Frame> read_on_strand(std::shared_ptr<WebSocketTransport> self) {
    beast::flat_buffer buffer;
    auto got = co_await self->m_ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    const beast::error_code ec = std::get<0>(got);
    if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Close, close_text(self->m_ws.reason())};
    // A socket torn down by this side, or ended without a close frame, is the
    // end of the stream rather than a failure worth a log line.
    if (self->m_closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return Frame{Frame::Kind::End, {}};
    }
    if (ec) co_return Frame{Frame::Kind::Error, ec.message()};
    std::string data = beast::buffers_to_string(buffer.data());
    const bool text = self->m_ws.got_text();
    co_return Frame{text ? Frame::Kind::Text : Frame::Kind::Binary, std::move(data)};
  }

  std::atomic<bool> m_closed{false};
  Strand m_strand;
  std::shared_ptr<asio::ssl::context> m_tls;
  Stream m_ws;
};

// Runs on the socket's strand.
asio::awaitable<result<void>> handshake(std::shared_ptr<WebSocketTransport> transport, std::string host,
                                        std::string port, std::string target, std::chrono::seconds limit) {
  auto& ws = transport->stream();
  auto& tcp_layer = beast::get_lowest_layer(ws);

  std::vector<tcp::endpoint> endpoints;
  if (auto fixed = resolve::lookup(host)) {
    endpoints.emplace_back(fixed->address(), static_cast<unsigned short>(std::stoi(port)));
  } else {
    tcp::resolver resolver(transport->strand());
    auto resolved = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(resolved)) co_return fail(std::get<0>(resolved).message());
    for (const auto& r : std::get<1>(resolved)) endpoints.push_back(r.endpoint());
  }

  tcp_layer.expires_after(limit);
  auto connected = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(connected)) co_return fail(std::get<0>(connected).message());

  SSL* ssl = ws.next_layer().native_handle();
  if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
    co_return fail("TLS: имя сервера не задаётся");
  }
  tcp_layer.expires_after(limit);
  auto secured = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(secured)) co_return fail(std::get<0>(secured).message());

  // From here the WebSocket keeps its own time limits.
  tcp_layer.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const std::string host_header = port == "443" ? host : host + ":" + port;
  auto upgraded = co_await ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(upgraded)) co_return fail(std::get<0>(upgraded).message());
  co_return ok();
}

}  // namespace

asio::awaitable<result<std::shared_ptr<Transport>>> open_websocket(std::string url,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   std::chrono::seconds limit) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("адрес не разобран");
  if (parsed->scheme() != "wss") co_return fail("нужен адрес wss");
  std::string host = parsed->encoded_host().decode();
  if (host.empty()) co_return fail("в адресе нет хоста");
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  std::string target = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());

  auto transport = std::make_shared<WebSocketTransport>(asio::make_strand(runtime::io()), std::move(tls));
  auto done = co_await on_strand<result<void>>(transport->strand(), handshake(transport, host, port, target, limit));
  if (!done) {
    transport->close();
    co_return fail(done.error());
  }
  co_return std::shared_ptr<Transport>(transport);
}

asio::awaitable<result<NextConnection::Opened>> connect(std::string url, std::string room_id,
                                                        std::shared_ptr<asio::ssl::context> tls,
                                                        std::chrono::nanoseconds second) {
  auto transport = co_await open_websocket(url, std::move(tls));
  if (!transport) co_return fail("WebSocket " + url + ": " + transport.error());
  co_return NextConnection::open(std::move(transport).value(), std::move(room_id), second);
}

}  // namespace zelt::next
