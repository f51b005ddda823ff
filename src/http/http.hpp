// The HTTPS client of the program: requests over the shared TLS client
// configuration, a pool of kept-alive connections, an explicit redirect loop
// and fixed host addresses. Every stage has a time limit.
#pragma once

#include "base/result.hpp"
#include "keychain_tls/tls_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order after "Host"
  std::string body;

  // Appends a header.
  Request& header(std::string name, std::string value);
  // Whether a header of that name (any case) is present.
  bool has_header(std::string_view name) const;
};

struct Response {
  unsigned status = 0;
  std::string reason;            // as the server wrote it
  std::string url;               // the address that answered, after redirects
  std::vector<Header> headers;   // in the order received
  std::string body;                       // the bytes read
  std::optional<std::string> body_error;  // why the body could not be read whole

  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name (any case), in order.
  std::vector<std::string_view> headers_named(std::string_view name) const;
  // The body as UTF-8 text: decoded from the charset the response declares
  // (UTF-8 when none), undecodable bytes replaced. Empty when unread.
  std::string text() const;
};

// Time limits of every stage of a request.
struct Limits {
  std::chrono::milliseconds connect{15'000};    // name lookup and TCP connect
  std::chrono::milliseconds handshake{15'000};  // TLS handshake
  std::chrono::milliseconds read{60'000};       // a write, or silence while reading
  std::size_t max_body = 64u << 20;             // bytes of one response body
  std::chrono::seconds idle{90};                // a kept-alive connection in the pool
};

// Host names that connect to fixed addresses (the port stays the URL's).
using AddressOverrides = std::map<std::string, boost::asio::ip::address, std::less<>>;

namespace detail {
struct ClientState;
}

class Client;

class ClientBuilder {
 public:
  ClientBuilder();

  // The TLS configuration of every connection (default: the TLS library's
  // defaults, without the program's rules).
  ClientBuilder& tls(hls::TlsConfig config);
  // Connects the host (any case) to the endpoint's address instead of looking
  // it up; the URL's port is used, and TLS still checks the host's own name.
  ClientBuilder& resolve(std::string_view host, const boost::asio::ip::tcp::endpoint& endpoint);
  // How many redirects in a row are followed (0: none, the 3xx answer is
  // returned). Default 10.
  ClientBuilder& max_redirects(unsigned count);
  ClientBuilder& limits(Limits limits);

  const AddressOverrides& overrides() const { return m_overrides; }

  result<Client> build() const;

 private:
  std::optional<hls::TlsConfig> m_tls;
  AddressOverrides m_overrides;
  unsigned m_max_redirects = 10;
  Limits m_limits;
};

// A client; copies share its configuration and connection pool, and several
// tasks may use it at once.
class Client {
 public:
  // The TLS library's defaults, no overrides, 10 redirects.
  Client();

  // Sends the request and reads the whole response. Fails with the client's
  // error text when no response arrives; a body that cannot be read is
  // reported in Response::body.
  //
  // Redirects (301, 302, 303, 307, 308 with a "Location") are followed up to
  // the client's limit: 303, and 301/302 after a POST, become a GET without
  // body. A request that carries credentials ("Authorization" or "Cookie")
  // follows a redirect only to https on its own origin; any other redirect of
  // it is returned as the answer, so the credentials never reach another host.
  boost::asio::awaitable<result<Response>> send(Request request) const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<detail::ClientState> state) : m_state(std::move(state)) {}
  std::shared_ptr<detail::ClientState> m_state;
};

// The standard reason phrase of a status code, "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(unsigned status);

}  // namespace zelt::http
