// The service handle: its origin, its cookies, its token and the headers of
// an authorised request, against the service double over verified TLS.
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace zelt::testing;
using nlohmann::json;
using zelt::api::ZeltApi;
using zelt::http::Header;

// Builds one Set-Cookie header per value, in the given order. The order matters because the tests
// below compare the whole Cookie header, where cookies stand in the order they were taken.
std::vector<Header> set_cookies(std::initializer_list<const char*> values) {
  std::vector<Header> headers;
  for (const char* v : values) headers.push_back({"Set-Cookie", v});
  return headers;
}

// Wraps a payload as the middle of three dot-separated parts. The outer parts are plain filler,
// yet the expiry is still found, so reading it depends on the middle part alone.
std::string token_with_payload(const std::string& payload) {
  return "h." + zelt::api::base64_lite::encode(payload) + ".sig";
}

// All slashes at the end go, not just one, so a path that starts with "/" can be appended to
// base() without doubling it. The port is kept, and an origin of nothing but slashes becomes
// empty.
TEST(ZeltApiValue, OriginWithoutTrailingSlashes) {
  EXPECT_EQ(ZeltApi("https://zelt.kimur.ru/").base(), "https://zelt.kimur.ru");
  EXPECT_EQ(ZeltApi("https://zelt.kimur.ru//").base(), "https://zelt.kimur.ru");
  EXPECT_EQ(ZeltApi("https://zelt.kimur.ru:8443").base(), "https://zelt.kimur.ru:8443");
  EXPECT_EQ(ZeltApi("/").base(), "");
}

// The request's own headers stay first, followed by the two type headers, then Cookie, then
// Authorization. The last two appear only once the handle has cookies or a token, so no empty
// header is sent.
TEST(ZeltApiValue, AuthorizedHeadersInOrder) {
  ZeltApi api("https://zelt.kimur.ru");
  const auto names = [](const zelt::http::Request& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.name + ": " + h.value);
    return out;
  };
  // One const request serves all three calls. authorized() returns a new request, so headers from
  // an earlier call do not pile up in a later one.
  const zelt::http::Request get{"GET", "https://zelt.kimur.ru/room/owned", {{"Accept", "*/*"}}, {}};
  EXPECT_EQ(names(api.authorized(get)),
            (std::vector<std::string>{"Accept: */*", "X-Client-AuthType: navri", "X-Zelt-AuthType: navri"}));
  api.set_token("tok");
  EXPECT_EQ(names(api.authorized(get)),
            (std::vector<std::string>{"Accept: */*", "X-Client-AuthType: navri", "X-Zelt-AuthType: navri",
                                      "Authorization: Bearer tok"}));
  api.take_cookies(set_cookies({"a=1", "b=2"}));
  EXPECT_EQ(names(api.authorized(get)),
            (std::vector<std::string>{"Accept: */*", "X-Client-AuthType: navri", "X-Zelt-AuthType: navri",
                                      "Cookie: a=1; b=2", "Authorization: Bearer tok"}));
}

// The handle keeps its cookies from step to step, so each expected string builds on the one before
// it. A step added in the middle changes all the results after it.
TEST(ZeltApiValue, SetCookieRules) {
  ZeltApi api("https://zelt.kimur.ru");
  EXPECT_EQ(api.cookie_header(), std::nullopt);
  api.take_cookies(set_cookies({"a=1", "sid=x; Path=/; HttpOnly", "b=2"}));
  // Only the part before the first ";" is stored, so Path and HttpOnly do not reach the Cookie
  // header.
  EXPECT_EQ(api.cookie_header(), "a=1; sid=x; b=2");
  // Set again: the later value, at the end.
  api.take_cookies(set_cookies({"sid=y; Path=/"}));
  // The old entry is removed and the new one appended: a, sid, b becomes a, b, sid.
  EXPECT_EQ(api.cookie_header(), "a=1; b=2; sid=y");
  // A non-empty value with Max-Age=0 is kept; an empty value removes.
  api.take_cookies(set_cookies({"b=3; Max-Age=0", "sid=; Max-Age=0"}));
  // Setting b first moves it to the end (a, sid, b=3), then the empty value takes sid out, which
  // leaves a and b=3.
  EXPECT_EQ(api.cookie_header(), "a=1; b=3");
  // White space trimmed, "=" inside the value kept, no "=" skipped, leading "=" an empty name.
  api.take_cookies(set_cookies({"  c \t=  v=w  ; Secure", "novalue", "=e"}));
  // The header is cut at the first ";" and then split at the first "=". "  c \t=  v=w  " therefore
  // gives the name "c" and the value "v=w", while "=e" is stored and sent with nothing before its
  // "=".
  EXPECT_EQ(api.cookie_header(), "a=1; b=3; c=v=w; =e");
  // A byte above 0x7E or a control character drops the whole header.
  api.take_cookies(set_cookies({"d=1; Comment=\xC3\xA9", "a=\x01", "a=evil\r\nX-Injected: 1"}));
  // In the first header the bad byte sits in an attribute, not in the cookie itself, and d is
  // still not stored. The other two leave a at its old value 1, and a line break in a value cannot
  // start a new line in a later request.
  EXPECT_EQ(api.cookie_header(), "a=1; b=3; c=v=w; =e");
  // Only "set-cookie" headers count, in any case.
  api.take_cookies({{"SET-COOKIE", "z=1"}, {"Cookie", "y=1"}, {"Set-Cookie2", "x=1"}});
  EXPECT_EQ(api.cookie_header(), "a=1; b=3; c=v=w; =e; z=1");
}

// Only a whole JSON number that fits a signed 64-bit integer counts as an expiry. Anything else
// gives no value instead of a rounded or wrapped one.
TEST(ZeltApiValue, TokenExpiry) {
  ZeltApi api("https://zelt.kimur.ru");
  EXPECT_EQ(api.token_expires_at(), std::nullopt);
  struct Case {
    const char* name;
    std::string token;
    std::optional<int64_t> expected;
  };
  // The two limit cases are one apart: 9223372036854775807 is INT64_MAX and is returned, the next
  // number is refused. 1e3 equals 1000 but is written as a floating-point number, so it is refused
  // too. Without any dot there is no payload, even though the text itself would decode to a valid
  // exp.
  const std::vector<Case> cases = {
      {"integer", token_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"negative", token_with_payload(R"({"exp":-5})"), -5},
      {"one dot: the rest is the payload", "h." + zelt::api::base64_lite::encode(R"({"exp":7})"), 7},
      {"no dot", zelt::api::base64_lite::encode(R"({"exp":7})"), std::nullopt},
      {"fraction", token_with_payload(R"({"exp":1.5})"), std::nullopt},
      {"exponent", token_with_payload(R"({"exp":1e3})"), std::nullopt},
      {"string", token_with_payload(R"({"exp":"7"})"), std::nullopt},
      {"above 64 bits", token_with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {"largest", token_with_payload(R"({"exp":9223372036854775807})"), INT64_MAX},
      {"missing", token_with_payload(R"({"sub":"u"})"), std::nullopt},
      {"not JSON", token_with_payload("exp"), std::nullopt},
      {"not Base64", "h.a b.c", std::nullopt},
  };
  // One handle takes the tokens in turn, so a token that cannot be read must also not leave the
  // expiry of the one before: "no dot" follows a case that gave 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.set_token(c.token);
    EXPECT_EQ(api.token_expires_at(), c.expected);
  }
}

// A session needs a token; cookies alone do not make one. Setting a session replaces the cookies
// already held, and a copied handle has its own token and cookies from then on.
TEST(ZeltApiValue, SessionsAndCopies) {
  ZeltApi api("https://zelt.kimur.ru");
  EXPECT_EQ(api.session(), std::nullopt);
  api.take_cookies(set_cookies({"a=1"}));
  EXPECT_EQ(api.session(), std::nullopt);
  api.set_session({"t", {{"s", "1"}}});
  // The cookie a=1 taken earlier is gone, so set_session replaces the cookies and does not merge
  // them.
  EXPECT_EQ(api.session(), (zelt::api::Session{"t", {{"s", "1"}}}));
  ZeltApi copy = api;
  copy.take_cookies(set_cookies({"b=2"}));
  copy.set_token("u");
  EXPECT_EQ(api.session(), (zelt::api::Session{"t", {{"s", "1"}}}));
  // The copy started with the token and cookie of the original, then added b and replaced the
  // token. The original, checked just above, shows neither change.
  EXPECT_EQ(copy.session(), (zelt::api::Session{"u", {{"s", "1"}, {"b", "2"}}}));
}

// The real handle: the built-in host-address override sends the stand's
// name to 127.0.0.1 (at the URL's port), while TLS checks the stand's name.
class ZeltApiService : public ::testing::Test {
 protected:
  // The order matters: the root certificate must be on disk before it is added as an anchor, the
  // double needs the issued certificate and key, and its port is known only once it exists. The
  // origin ends in "/" on purpose, so the tests also pass through the trimming in ZeltApi.
  void SetUp() override {
    write_private_file(m_home.path() / "ca.pem", m_ca.cert_pem());
    trust::add_test_anchors(m_home.path() / "ca.pem");
    const auto server = m_ca.issue({"stand", {"zelt-stand.kimur.ru"}});
    m_double = std::make_unique<ServiceDouble>(ServiceDouble::Options{m_home.path(), server.cert_pem, server.key_pem, {}});
    m_origin = "https://zelt-stand.kimur.ru:" + std::to_string(m_double->port()) + "/";
  }

  // Members are destroyed in reverse order, so the double goes before the home directory whose
  // path it was given.
  TempHome m_home;
  TestCa m_ca{"Zelt Test Root"};
  std::unique_ptr<ServiceDouble> m_double;
  std::string m_origin;
};

TEST_F(ZeltApiService, AuthorisedJsonRequestsCarryHeadersCookiesAndToken) {
  // A route's responses are used in turn: the first GET of /room/owned gets the 200, the second
  // the 502. Routes match on the path without the query, as the first GET carries one.
  m_double->routes(json::array({
      {{"method", "POST"}, {"path", "/auth/navri/refresh"},
       {"responses", {{{"status", 200},
                       {"headers", json::array({json::array({"Set-Cookie", "sid=abc; Path=/; HttpOnly"}),
                                                json::array({"Set-Cookie", "lang=ru"}),
                                                json::array({"Set-Cookie", "bad=\u00e9"})})},
                       {"json", {{"token", "new"}}}}}}},
      {{"method", "GET"}, {"path", "/room/owned"},
       {"responses", {{{"status", 200}, {"json", {{"data", {{"items", json::array()}}}}}},
                      {{"status", 502}, {"headers", {{"Server", "edge"}}}, {"body", "<html>down</html>"}}}}},
  }));
  ZeltApi api(m_origin);
  ASSERT_EQ(api.base(), m_origin.substr(0, m_origin.size() - 1));
  api.set_token("tok");

  // The reply changes the handle only where the test passes it on: its cookies through
  // take_cookies. The token "new" in the body is read but not set, so the next request still
  // carries "tok".
  const auto refreshed = run_sync(api.client().send(api.authorized({"POST", api.base() + "/auth/navri/refresh", {}, {}})));
  ASSERT_TRUE(refreshed) << refreshed.error();
  api.take_cookies(refreshed.value());
  EXPECT_EQ(api.cookie_header(), "sid=abc; lang=ru");
  const auto answer = zelt::api::read_json(refreshed.value());
  ASSERT_TRUE(answer);
  EXPECT_EQ(zelt::api::field(answer.value(), "token"), "new");

  const auto rooms = run_sync(api.client().send(api.authorized({"GET", api.base() + "/room/owned?offset=0&limit=1", {}, {}})));
  ASSERT_TRUE(rooms);
  EXPECT_EQ(zelt::api::read_json(rooms.value()).value(), (json{{"data", {{"items", json::array()}}}}));

  const auto failed = run_sync(api.client().send(api.authorized({"GET", api.base() + "/room/owned", {}, {}})));
  // A 502 is a delivered answer, so send() succeeds; it is read_json that turns the status into an
  // error.
  ASSERT_TRUE(failed);
  const auto error = zelt::api::read_json(failed.value());
  ASSERT_FALSE(error);
  // The error text joins the status, the request URL, the Server header and the body, so a failure
  // at a proxy can be told from one in the service.
  EXPECT_EQ(error.error(), "HTTP 502 Bad Gateway (" + api.base() + R"(/room/owned, server "edge"): "<html>down</html>")");

  const auto seen = m_double->requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> headers;
  // Entry 1 is the first GET, sent after the cookies were taken. Only the headers that the handle
  // adds are compared, so those the HTTP client adds itself do not matter.
  for (const auto& h : seen[1]["headers"]) {
    const std::string name = h[0];
    if (name.rfind("X-", 0) == 0 || name == "Cookie" || name == "Authorization") headers.push_back(name + ": " + h[1].get<std::string>());
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"X-Client-AuthType: navri", "X-Zelt-AuthType: navri",
                                               "Cookie: sid=abc; lang=ru", "Authorization: Bearer tok"}));
  EXPECT_EQ(seen[1]["query"], "offset=0&limit=1");
}

}  // namespace
