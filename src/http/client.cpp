#include "http/connect.hpp"
#include "http/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <mutex>

namespace zelt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace detail {

// A kept-alive connection with the bytes already read from it.
struct Connection {
  explicit Connection(std::unique_ptr<TlsStream> s) : stream(std::move(s)) {}
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
};

// Ends a connection on its own strand, where its time limit may still fire.
void discard(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  const auto executor = connection->stream->get_executor();
  asio::post(executor, [c = std::move(connection)]() mutable { c.reset(); });
}

struct ClientState {
  ~ClientState() {
    for (auto& [key, list] : idle) {
      for (auto& connection : list) discard(std::move(connection));
    }
  }

  std::optional<hls::TlsConfig> tls;
  std::string tls_error;
  AddressOverrides overrides;
  unsigned max_redirects = 10;
  Limits limits;

  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // guarded by mutex

  std::unique_ptr<Connection> take(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto connection = std::move(list.back());
      list.pop_back();
      if (now - connection->idle_since < limits.idle) return connection;
      discard(std::move(connection));
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Connection> connection) {
    constexpr size_t kIdlePerHost = 8;
    connection->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() < kIdlePerHost) {
      list.push_back(std::move(connection));
    } else {
      discard(std::move(connection));
    }
  }
};

}  // namespace detail

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that would end the line early or is no header name at all must
// never reach the wire: it could inject headers or a second request.
bool valid_header(const Header& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : header.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Headers the client writes itself.
bool own_header(std::string_view name) {
  return iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

// A stage that ran out of time: the TCP layer reports a timeout, and the TLS
// layer above it sees its read or write cancelled. Nothing else cancels them.
bool timed_out(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

std::string describe(const boost::system::error_code& ec, const Limits& limits) {
  if (timed_out(ec)) {
    return "сервер молчит дольше " + std::to_string(limits.read.count() / 1000) + " с";
  }
  if (ec == bhttp::error::body_limit) return "ответ длиннее " + std::to_string(limits.max_body) + " байт";
  return ec.message();
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect: the "Location" resolved against the
// current address, without its fragment.
std::optional<std::string> redirect_target(const std::string& current, std::string_view location) {
  const auto base = boost::urls::parse_absolute_uri(current);
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) return std::nullopt;
  next.remove_fragment();
  return std::string(next.buffer());
}

// What became of one request on one connection.
struct Outcome {
  result<Response> response = fail(std::string());
  bool retry = false;                     // the kept-alive connection was closed meanwhile
  std::unique_ptr<detail::Connection> kept;  // the connection, when it may serve again
};

// The request and its response on a connection, on the connection's own
// strand (where its time limits fire). The connection ends here unless it is
// handed back for the pool.
asio::awaitable<Outcome> converse(std::unique_ptr<detail::Connection> connection, bool reused,
                                  const bhttp::request<bhttp::string_body>& request, std::string method,
                                  std::string url, Limits limits) {
  Outcome outcome;
  auto& lowest = beast::get_lowest_layer(*connection->stream);

  lowest.expires_after(limits.read);
  auto [write_ec, written] = co_await bhttp::async_write(*connection->stream, request, use_tuple);
  (void)written;
  if (write_ec) {
    outcome.retry = reused && !timed_out(write_ec);
    outcome.response = fail("запрос " + url + ": " + describe(write_ec, limits));
    co_return outcome;
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(limits.max_body);
  if (method == "HEAD") parser.skip(true);
  lowest.expires_after(limits.read);
  auto [header_ec, header_bytes] =
      co_await bhttp::async_read_header(*connection->stream, connection->buffer, parser, use_tuple);
  if (header_ec) {
    // A kept-alive connection that the server closed meanwhile ends before
    // the first byte of the answer; the request then goes out again.
    outcome.retry = reused && !timed_out(header_ec) && connection->buffer.size() == 0 && header_bytes == 0;
    outcome.response = fail("ответ " + url + ": " + describe(header_ec, limits));
    co_return outcome;
  }

  Response response;
  const auto& head = parser.get();
  response.status = head.result_int();
  response.reason = std::string(head.reason());
  response.url = url;
  for (const auto& field : head) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  boost::system::error_code body_ec;
  while (!parser.is_done()) {
    // The limit counts silence, not the whole body: it is set again for
    // every read.
    lowest.expires_after(limits.read);
    auto [read_ec, read] =
        co_await bhttp::async_read_some(*connection->stream, connection->buffer, parser, use_tuple);
    (void)read;
    if (read_ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
      // A body that ends with the connection, closed without TLS's own close
      // message: what arrived is the body, as browsers take it.
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (!eof_ec) break;
    }
    if (read_ec) {
      body_ec = read_ec;
      break;
    }
  }
  lowest.expires_never();
  if (body_ec) {
    response.body_error = "чтение ответа " + url + ": " + describe(body_ec, limits);
  } else {
    const bool keep_alive = parser.is_done() && parser.get().keep_alive() && !parser.need_eof();
    response.body = std::move(parser.get().body());
    if (keep_alive) outcome.kept = std::move(connection);
  }
  outcome.response = std::move(response);
  co_return outcome;
}

// One request and its response: on a kept-alive connection of the pool when
// there is one (with one retry on a fresh connection when the server had
// closed it), else on a new one.
asio::awaitable<result<Response>> exchange(std::shared_ptr<detail::ClientState> state, Target target,
                                           std::string method, std::vector<Header> headers,
                                           std::string body, std::string url) {
  const std::string key = target.host + ":" + std::to_string(target.port);
  const Limits limits = state->limits;

  bhttp::request<bhttp::string_body> request;
  request.version(11);
  if (const auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown) {
    request.method(verb);
  } else {
    request.method_string(method);
  }
  request.target(target.target);
  request.set(bhttp::field::host, target.host_header);
  for (const auto& header : headers) {
    if (!own_header(header.name)) request.insert(header.name, header.value);
  }
  request.body() = std::move(body);
  if (!request.body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request.prepare_payload();
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = state->take(key);
    const bool reused = connection != nullptr;
    if (!connection) {
      auto stream = co_await connect_tls(target.host, target.port, *state->tls, state->overrides, limits);
      if (!stream) co_return fail(std::move(stream).error());
      connection = std::make_unique<detail::Connection>(std::move(stream).value());
    }
    const auto executor = connection->stream->get_executor();
    auto outcome = co_await run_on(executor, converse(std::move(connection), reused, request, method, url, limits));
    if (outcome.retry) continue;
    if (outcome.kept) state->put(key, std::move(outcome.kept));
    co_return std::move(outcome.response);
  }
  co_return fail("ответ " + url + ": соединение закрыто сервером");
}

asio::awaitable<result<Response>> perform(std::shared_ptr<detail::ClientState> state, Request request) {
  if (!state->tls) co_return fail(state->tls_error);
  for (const auto& header : request.headers) {
    if (!valid_header(header)) co_return fail("запрос " + request.url + ": недопустимый заголовок " + header.name);
  }
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(),
                   [](unsigned char c) { return is_token_char(c); })) {
    co_return fail("запрос " + request.url + ": недопустимый метод");
  }

  const bool credentials = request.has_header("authorization") || request.has_header("cookie");
  std::string url = request.url;
  std::string method = request.method;
  std::string body = std::move(request.body);
  std::vector<Header> headers = std::move(request.headers);

  for (unsigned hop = 0;; ++hop) {
    auto target = parse_target(url);
    if (!target) co_return fail(target.error());
    if (target.value().scheme != "https") co_return fail("адрес " + url + ": поддерживается только https");

    auto response = co_await exchange(state, target.value(), method, headers, body, url);
    if (!response) co_return response;
    const unsigned status = response.value().status;
    if (!is_redirect(status) || state->max_redirects == 0) co_return response;
    const auto location = response.value().header("location");
    if (!location) co_return response;
    const auto next_url = redirect_target(url, *location);
    if (!next_url) co_return response;
    const auto next = parse_target(*next_url);
    if (!next) co_return response;
    // Credentials stay on their own origin, over TLS.
    if (credentials && (next.value().scheme != "https" || next.value().host != target.value().host ||
                        next.value().port != target.value().port)) {
      co_return response;
    }
    if (hop >= state->max_redirects) co_return fail(url + ": слишком много перенаправлений");
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-encoding");
      });
    }
    url = *next_url;
  }
}

}  // namespace

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Response::headers_named(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

ClientBuilder::ClientBuilder() = default;

ClientBuilder& ClientBuilder::tls(hls::TlsConfig config) {
  m_tls = std::move(config);
  return *this;
}

ClientBuilder& ClientBuilder::resolve(std::string_view host, const asio::ip::tcp::endpoint& endpoint) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  m_overrides[name] = endpoint.address();
  return *this;
}

ClientBuilder& ClientBuilder::max_redirects(unsigned count) {
  m_max_redirects = count;
  return *this;
}

ClientBuilder& ClientBuilder::limits(Limits limits) {
  m_limits = limits;
  return *this;
}

result<Client> ClientBuilder::build() const {
  auto state = std::make_shared<detail::ClientState>();
  if (m_tls) {
    state->tls = *m_tls;
  } else {
    auto config = hls::default_tls_config();
    if (!config) return fail(config.error());
    state->tls = config.value();
  }
  state->overrides = m_overrides;
  state->max_redirects = m_max_redirects;
  state->limits = m_limits;
  return Client(std::move(state));
}

Client::Client() : m_state(std::make_shared<detail::ClientState>()) {
  auto config = hls::default_tls_config();
  if (config) {
    m_state->tls = config.value();
  } else {
    m_state->tls_error = config.error();
  }
}

asio::awaitable<result<Response>> Client::send(Request request) const {
  // A free coroutine holding the shared state, so the request lives on even
  // when this client object does not.
  return perform(m_state, std::move(request));
}

}  // namespace zelt::http
