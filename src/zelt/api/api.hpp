// The client's handle on the conferencing service's HTTP API: the service
// origin, the service's cookies as the client keeps them itself, the bearer
// token of the signed-in user and one shared HTTP client.
#pragma once

#include "base/result.hpp"
#include "http/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::api {

using CookiePair = std::pair<std::string, std::string>;

// The saved login.
struct Session {
  std::string token;
  std::vector<CookiePair> cookies;

  bool operator==(const Session&) const = default;
};

class ZeltApi {
 public:
  // The service origin; every trailing "/" is removed. The HTTP client uses
  // the shared TLS configuration with client certificates and the
  // host-address overrides; should either fail to build, the client with the
  // HTTP library's defaults stands in, without a word.
  explicit ZeltApi(std::string_view origin);
  // The same with a given HTTP client.
  ZeltApi(std::string_view origin, http::Client client);

  const std::string& base() const { return m_base; }
  const std::vector<CookiePair>& cookies() const { return m_cookies; }
  const std::optional<std::string>& token() const { return m_token; }
  void set_token(std::optional<std::string> token) { m_token = std::move(token); }
  // Shared by every copy of this handle.
  const http::Client& client() const { return m_client; }

  // The request (method and URL set) with the service's authentication
  // headers added in order: "X-Client-AuthType" and "X-Zelt-AuthType" with
  // "navri", "Cookie" when there are cookies, "Authorization" "Bearer …" when
  // there is a token.
  http::Request authorized(http::Request request) const;

  // The cookies as "name=value" pairs joined by "; "; none without cookies.
  std::optional<std::string> cookie_header() const;

  // Takes the cookies of a response's "set-cookie" headers, in order: a
  // cookie set again moves to the end, an empty value removes it. Headers
  // with a byte outside visible ASCII and tab, or without "=", are skipped.
  void take_cookies(const std::vector<http::Header>& headers);
  void take_cookies(const http::Response& response) { take_cookies(response.headers); }

  // The "exp" claim of the bearer token (seconds since the Unix epoch).
  std::optional<int64_t> token_expires_at() const;

  // Replaces the token and the cookies by the session's.
  void set_session(const Session& session);
  // The token and the cookies; none without a token.
  std::optional<Session> session() const;

 private:
  std::string m_base;
  std::vector<CookiePair> m_cookies;
  std::optional<std::string> m_token;
  http::Client m_client;
};

// The session as compact JSON: {"token":…,"cookies":[[name,value],…]}, the
// members in this order.
std::string session_json(const Session& session);

// Reads a session from JSON bytes: one object with a string "token" and an
// optional "cookies" array of [name, value] string pairs; other members are
// skipped, a member given twice is an error, only white space may follow.
result<Session> read_session(std::string_view bytes);

// Base64 as the service's tokens and the share links use it.
namespace base64_lite {
// Both alphabets, even mixed; "=" ends the text; leftover bits are dropped;
// any other character makes it absent.
std::optional<std::string> decode_url(std::string_view text);
// Standard Base64 with "=" padding.
std::string encode(std::string_view bytes);
// Standard Base64 read strictly: the standard alphabet only, whole groups of
// four, "=" only as the padding of the last group and no stray bits beside
// it; anything else makes it absent.
std::optional<std::string> decode(std::string_view text);
}  // namespace base64_lite

}  // namespace zelt::api
