/*
 * Opens a WebSocket over TLS and presents it as a Transport. connect obtains the TLS settings,
 * open_websocket dials the host and performs the upgrade, and the finished transport goes to
 * NextConnection::open, which starts reading. Reads, writes, the upgrade and the teardown all run
 * on the stream's strand, whatever executor the caller is on. Each of them holds a shared pointer
 * to the transport, so it outlives its owner until the operation ends.
 */
#include "zelt/next/websocket.hpp"

#include "http/connect.hpp"
#include "resolve/resolve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

namespace zelt::next {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Stream = websocket::stream<http::TlsStream>;
using Executor = Stream::executor_type;

// Code 1000 with the reason "bye" reads: CloseFrame { code: 1000, reason: "bye" }. A close frame
// with neither code nor reason reads "None".
std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  std::string out = "CloseFrame { code: " + std::to_string(static_cast<unsigned>(reason.code)) + ", reason: \"";
  out.append(reason.reason.data(), reason.reason.size());
  return out + "\" }";
}

// Runs an operation on the socket's strand and waits for it there; the value
// travels in an optional because the spawn needs a default-constructible
// result.
template <class T>
asio::awaitable<T> on_strand(const Executor& strand, asio::awaitable<T> operation) {
  // The operation is passed as a parameter, so it lives in the spawned coroutine's frame and not
  // in the lambda.
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
  auto value = co_await asio::co_spawn(strand, wrapped(std::move(operation)), asio::use_awaitable);
  // An exception from the operation is rethrown by the co_await above, so the optional holds a
  // value here.
  co_return std::move(*value);
}

// The socket runs on its own strand (the one the TLS stream was made on):
// every operation on it starts there, so a read and a write in flight never
// touch the stream at the same time.
class WebSocketTransport final : public Transport, public std::enable_shared_from_this<WebSocketTransport> {
 public:
  explicit WebSocketTransport(http::TlsStream&& stream) : m_ws(std::move(stream)) {}

  Stream& stream() { return m_ws; }
  Executor strand() { return m_ws.get_executor(); }

  asio::awaitable<result<void>> write_text(std::string text) override {
    // shared_from_this requires that a shared pointer already owns the object, which is why
    // open_websocket creates it with make_shared.
    co_return co_await on_strand<result<void>>(strand(), write_on_strand(shared_from_this(), std::move(text)));
  }

  asio::awaitable<Frame> read() override {
    co_return co_await on_strand<Frame>(strand(), read_on_strand(shared_from_this()));
  }

  void close() override {
    // Set before the teardown is posted, so the read it interrupts sees the flag and reports End
    // instead of Error. Atomic, because close may run on another thread than the strand.
    m_closed = true;
    // Posted, as the socket may be touched only on its strand. The captured pointer matters when
    // close is called from the connection's destructor, which gives up its reference right after.
    // No WebSocket close frame is sent; errors are ignored, since the socket may already be down.
    asio::post(strand(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->m_ws).close();
    });
  }

  // The strings are taken by value, so they stay in the coroutine's frame until the handshake has
  // ended.
  static asio::awaitable<result<void>> handshake(std::shared_ptr<WebSocketTransport> self, std::string host_header,
                                                 std::string target, std::chrono::milliseconds limit) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    // Without an idle timeout or pings a silent connection stays open for as long as the socket
    // does; the limit covers the upgrade alone.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    self->m_ws.set_option(timeouts);
    // (No structured bindings across co_await: gcc 12 has miscompiled them here.)
    auto upgraded = co_await self->m_ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(upgraded)) co_return fail(std::get<0>(upgraded).message());
    co_return ok();
  }

 private:
  static asio::awaitable<result<void>> write_on_strand(std::shared_ptr<WebSocketTransport> self, std::string text) {
    self->m_ws.text(true);
    // The buffer only refers to the text, which is this coroutine's own parameter and so lives
    // until the write completes.
    auto written = co_await self->m_ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    const beast::error_code ec = std::get<0>(written);
    if (ec) co_return fail(ec.message());
    co_return ok();
  }

  static asio::awaitable<Frame> read_on_strand(std::shared_ptr<WebSocketTransport> self) {
    // async_read delivers one whole message, so a new buffer for each call loses nothing between
    // messages.
    beast::flat_buffer buffer;
    auto got = co_await self->m_ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    const beast::error_code ec = std::get<0>(got);
    // Checked before m_closed, so that a close frame from the server is reported with its code and
    // reason even when this side is closing too. After close, a message that was still read in
    // full is discarded as End by the next check.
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
  Stream m_ws;
};

http::AddressOverrides overrides() {
  http::AddressOverrides out;
  for (const auto& [host, address] : resolve::overrides()) out.emplace(host, address);
  return out;
}

}  // namespace

asio::awaitable<result<std::shared_ptr<Transport>>> open_websocket(std::string url, hls::TlsConfig tls,
                                                                   std::chrono::milliseconds limit) {
  auto target = http::parse_target(url);
  if (!target) co_return fail(target.error());
  // Only TLS: the join carries the token and the meeting password.
  if (target.value().scheme != "wss") co_return fail("нужен адрес wss");
  http::Limits limits;
  // The same limit applies to the connection, the TLS handshake and later the upgrade, so opening
  // as a whole can take longer than one limit.
  limits.connect = limit;
  limits.handshake = limit;
  auto stream = co_await http::connect_tls(target.value().host, target.value().port, std::move(tls), overrides(), limits);
  if (!stream) co_return fail(stream.error());

  auto transport = std::make_shared<WebSocketTransport>(std::move(*stream.value()));
  auto upgraded = co_await on_strand<result<void>>(
      transport->strand(),
      WebSocketTransport::handshake(transport, target.value().host_header, target.value().target, limit));
  if (!upgraded) {
    // Shuts the socket down at once; the posted teardown keeps the transport alive until it has
    // run.
    transport->close();
    co_return fail(upgraded.error());
  }
  co_return std::shared_ptr<Transport>(transport);
}

asio::awaitable<result<NextConnection::Opened>> connect(std::string url, std::string room_id,
                                                        std::chrono::nanoseconds second) {
  auto tls = hls::tls_config(false);
  if (!tls) co_return fail(tls.error());
  // The url is copied, not moved, because the error text below still needs it.
  auto transport = co_await open_websocket(url, std::move(tls).value());
  if (!transport) co_return fail("WebSocket " + url + ": " + transport.error());
  co_return NextConnection::open(std::move(transport).value(), std::move(room_id), second);
}

}  // namespace zelt::next
