// The service endpoints of the sign-on and of the meetings window: the two
// halves of the Navri sign-on, the renewal and validation of the token, the
// silent walk through the sign-on's redirects, and one page of the user's own
// rooms and past meetings.
#pragma once

#include "base/result.hpp"
#include "http/http.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/navri.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelt::api {

// Asks the service how to start a sign-on and builds the authorisation
// address. Takes the answer's cookies.
boost::asio::awaitable<result<NavriStart>> navri_start(ZeltApi& api);

// Hands the callback's code to the service and takes the bearer token.
boost::asio::awaitable<result<void>> navri_finish(ZeltApi& api, const NavriStart& start, std::string callback);

// Renews the token; succeeds also when the answer carries no new token.
boost::asio::awaitable<result<void>> refresh(ZeltApi& api);

// Whether the service accepts the current token.
boost::asio::awaitable<bool> validate(const ZeltApi& api);

// One page of the user's own rooms and of the user's past meetings.
boost::asio::awaitable<result<nlohmann::json>> owned_rooms(const ZeltApi& api, uint32_t offset, uint32_t limit);
boost::asio::awaitable<result<nlohmann::json>> meeting_history(const ZeltApi& api, uint32_t offset, uint32_t limit);

// The silent sign-on: the authorisation address with "prompt=none", followed
// through at most five redirects with the portal's sign-on cookies (sent to
// the sign-on host only), until it lands on the redirect address.
struct SilentWalk {
  enum class Outcome { Landed, Missed, Failed };
  Outcome outcome = Outcome::Missed;
  std::string text;  // Landed: the address; Failed: the error
};
using SignOnCookies = std::vector<std::pair<std::string, std::string>>;
boost::asio::awaitable<SilentWalk> navri_silent(const NavriStart& start, const SignOnCookies& cookies,
                                                const http::Client& client, std::string_view sign_on_host);

// The HTTP client of the silent walk: the shared TLS configuration with
// client certificates, the host-address overrides, no redirects of its own.
result<http::Client> silent_walk_client();

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 KimurDesktop/0.2.0";

// A room id as one segment of a request path: percent-encoded so that no
// "/", "?" or "#" of it changes the path; "." and ".." and the empty id are
// refused.
struct PathSegment {
  std::string text;
};
result<PathSegment> room_segment(std::string_view room);

}  // namespace zelt::api
