// The HTTPS client against the service double: redirects, credentials on
// redirects, fixed host addresses, kept-alive connections, time limits and
// text decoding.
#include "http/http.hpp"
#include "keychain_tls/tls_config.hpp"
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/service_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zelt::testing;
using nlohmann::json;
using zelt::http::Request;

// Each test gets its own certificate authority, home folder and local HTTPS server. A test sets
// the server's routes, sends through a client from client(), and then reads back what the server
// received with requests().
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    write_private_file(m_home.path() / "ca.pem", m_ca.cert_pem());
    // The test root has to be trusted before client() builds its TLS configuration, or the
    // server's certificate would have no known issuer.
    trust::add_test_anchors(m_home.path() / "ca.pem");
    // The certificate has to name each host the tests connect to, since the client checks the name
    // in the URL and not the loopback address behind it.
    const auto server = m_ca.issue(
        {"double", {"a.example.test", "b.example.test", "zelt-stand.kimur.ru"}, {"127.0.0.1"}});
    m_double = std::make_unique<ServiceDouble>(ServiceDouble::Options{m_home.path(), server.cert_pem, server.key_pem, {}});
  }

  zelt::http::Client client(unsigned redirects = 10, zelt::http::Limits limits = {}) {
    zelt::http::ClientBuilder builder;
    builder.tls(hls::tls_config(false).value());
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // The fixed address carries port 443 while url() names the server's own port, so the tests
    // reach it only because the port in the URL wins.
    builder.resolve("a.example.test", {loopback, 443});
    // Registered in mixed case but requested in lower case: matching a fixed host must ignore
    // case.
    builder.resolve("B.Example.Test", {loopback, 443});
    builder.max_redirects(redirects).limits(limits);
    return builder.build().value();
  }

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(m_double->port()) + path;
  }

  // Sending is asynchronous; this waits for the result so that tests read as plain steps.
  zelt::result<zelt::http::Response> send(const zelt::http::Client& c, Request request) {
    return run_sync(c.send(std::move(request)));
  }

  // Received names are lower-cased before comparing, so the name must be passed in lower case. The
  // first match is returned, or nullopt when the header is absent.
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      std::string key = h[0];
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      if (key == name) return h[1].get<std::string>();
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the server goes before the folder it was given.
  TempHome m_home;
  TestCa m_ca{"Zelt Test Root"};
  std::unique_ptr<ServiceDouble> m_double;
};

TEST_F(HttpClient, FollowsRedirectsRelativeAndAbsolute) {
  m_double->routes(json::array({
      {{"path", "/start"}, {"responses", {{{"status", 302}, {"headers", {{"Location", "next?x=1"}}}}}}},
      {{"path", "/next"}, {"responses", {{{"status", 307}, {"headers", {{"Location", url("b.example.test", "/final#frag")}}}}}}},
      {{"path", "/final"}, {"responses", {{{"status", 200}, {"body", "done"}}}}},
  }));
  // The path taken is /start, then /next?x=1 (the relative Location resolved against /start), then
  // /final on the other host. Crossing hosts is allowed here because the request carries no
  // credentials.
  const auto response = send(client(), {"POST", url("a.example.test", "/start"), {{"Content-Type", "text/plain"}}, "payload"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response.value().status, 200u);
  EXPECT_EQ(response.value().body, "done");
  // The final address is reported, without the fragment of the Location header.
  EXPECT_EQ(response.value().url, url("b.example.test", "/final"));

  const auto seen = m_double->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "payload");
  // 302 after a POST: a GET without body; 307: the method and body stay.
  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(seen[1]["path"], "/next");
  EXPECT_EQ(seen[1]["query"], "x=1");
  EXPECT_EQ(seen[1]["body"], "");
  // The header described the body, so it goes when the 302 drops the body.
  EXPECT_FALSE(header_of(seen[1], "content-type"));
  // The 307 keeps the method of the request it answers, which is already GET, not the original
  // POST.
  EXPECT_EQ(seen[2]["method"], "GET");
  EXPECT_EQ(seen[2]["host"], "b.example.test:" + std::to_string(m_double->port()));
}

TEST_F(HttpClient, RedirectLimit) {
  m_double->routes(json::array({
      {{"path", "/loop"}, {"responses", {{{"status", 302}, {"headers", {{"Location", "/loop"}}}}}}},
  }));
  const auto looped = send(client(), {"GET", url("a.example.test", "/loop"), {}, {}});
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("слишком много перенаправлений"), std::string::npos) << looped.error();
  // The first request and ten redirects.
  EXPECT_EQ(m_double->requests().size(), 11u);

  // Without redirects the 3xx answer itself comes back.
  const auto first = send(client(0), {"GET", url("a.example.test", "/loop"), {}, {}});
  // A limit of zero means redirects are not followed, which is a success; running past a limit
  // above zero is an error, as shown above.
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().status, 302u);
  EXPECT_EQ(first.value().header("location"), "/loop");
}

TEST_F(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  m_double->routes(json::array({
      {{"path", "/away"}, {"responses", {{{"status", 302}, {"headers", {{"Location", url("b.example.test", "/landing")}}}}}}},
      {{"path", "/plain"}, {"responses", {{{"status", 302}, {"headers", {{"Location", "http://a.example.test/landing"}}}}}}},
      {{"path", "/home"}, {"responses", {{{"status", 302}, {"headers", {{"Location", "/landing"}}}}}}},
      {{"path", "/landing"}, {"responses", {{{"status", 200}, {"body", "landed"}}}}},
  }));
  const auto c = client();
  const Request with_cookie{"GET", url("a.example.test", "/away"), {{"Cookie", "sid=1"}}, {}};
  const Request with_token{"GET", url("a.example.test", "/away"), {{"Authorization", "Bearer t"}}, {}};
  // Either header alone is enough to stop the redirect. The caller gets the 302 itself, rather
  // than an error or a request with the header stripped.
  for (const auto& request : {with_cookie, with_token}) {
    const auto response = send(c, request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response.value().status, 302u);
  }
  // A downgrade to http on the same host is no more followed.
  const auto plain = send(c, {"GET", url("a.example.test", "/plain"), {{"Cookie", "sid=1"}}, {}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value().status, 302u);
  // Covers all requests so far, so it must stay ahead of the parts below, which do reach /landing.
  for (const auto& seen : m_double->requests()) EXPECT_NE(seen["path"], "/landing");

  // On its own origin it follows, credentials and all.
  const auto home = send(c, {"GET", url("a.example.test", "/home"), {{"Cookie", "sid=1"}}, {}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home.value().body, "landed");
  EXPECT_EQ(header_of(m_double->requests().back(), "cookie"), "sid=1");

  // A request without credentials follows to the other host.
  const auto open = send(c, {"GET", url("a.example.test", "/away"), {}, {}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open.value().body, "landed");
  const auto last = m_double->requests().back();
  EXPECT_EQ(last["host"], "b.example.test:" + std::to_string(m_double->port()));
  EXPECT_FALSE(header_of(last, "cookie"));
  EXPECT_FALSE(header_of(last, "authorization"));
}

TEST_F(HttpClient, KeepsConnectionsAliveAndSendsHeadersInOrder) {
  m_double->routes(json::array({{{"path", "/x"}, {"responses", {{{"status", 200}, {"json", {{"a", 1}}}}}}}}));
  const auto c = client();
  for (int i = 0; i < 3; ++i) {
    const auto response = send(c, {"GET", url("a.example.test", "/x"), {{"X-One", "1"}, {"X-Two", "2"}}, {}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response.value().body, R"({"a":1})");
  }
  const auto seen = m_double->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The same client-side port on the first and last request means that one connection served them.
  // This needs the single client shared by the loop.
  EXPECT_EQ(seen[0]["peer_port"], seen[2]["peer_port"]);
  std::vector<std::string> names;
  for (const auto& h : seen[0]["headers"]) names.push_back(h[0]);
  const auto one = std::find(names.begin(), names.end(), "X-One");
  ASSERT_NE(one, names.end());
  // The two headers must arrive next to each other and in the order given.
  EXPECT_EQ(*(one + 1), "X-Two");
  // No user agent of its own.
  EXPECT_FALSE(header_of(seen[0], "user-agent"));
}

TEST_F(HttpClient, RefusesHeadersThatWouldInjectLines) {
  const auto c = client();
  // A line break in a value, a space in a name, an empty name and a NUL byte. The explicit length
  // of 3 keeps the NUL, where a plain literal would end at it.
  for (const auto& bad : std::vector<zelt::http::Header>{{"X-A", "v\r\nX-Injected: 1"}, {"X A", "v"}, {"", "v"}, {"X-B", std::string("a\0b", 3)}}) {
    const auto response = send(c, {"GET", url("a.example.test", "/x"), {bad}, {}});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("недопустимый заголовок"), std::string::npos);
  }
  // The refusal comes before anything is sent, so the server saw no request.
  EXPECT_TRUE(m_double->requests().empty());
}

TEST_F(HttpClient, SilentServerHitsTheReadLimit) {
  m_double->routes(json::array({{{"path", "/silent"}, {"responses", {{{"hang", true}}}}}}));
  zelt::http::Limits limits;
  // Shortened so that the test ends quickly; the route accepts the request and never answers.
  limits.read = std::chrono::milliseconds(300);
  const auto response = send(client(10, limits), {"GET", url("a.example.test", "/silent"), {}, {}});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("сервер молчит"), std::string::npos) << response.error();
}

TEST_F(HttpClient, ConnectFailuresAndBadAddresses) {
  const auto c = client();
  // Nothing is expected to listen on port 1, so the connection itself fails, and the error names
  // the host and port.
  const auto refused = send(c, {"GET", "https://127.0.0.1:1/", {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("нет соединения с 127.0.0.1:1"), std::string::npos) << refused.error();
  // An http address given by the caller is an error, unlike a redirect to http, which hands back
  // the 3xx answer.
  const auto plain = send(c, {"GET", "http://a.example.test/", {}, {}});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("только https"), std::string::npos);
  EXPECT_FALSE(send(c, {"GET", "not a url", {}, {}}));
  // A label longer than DNS allows (63 bytes): the system's resolver refuses
  // the name by itself, so the failure is met without asking DNS.
  const std::string nowhere = std::string(64, 'x') + ".invalid";
  const auto unknown = send(c, {"GET", "https://" + nowhere + "/", {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("не удалось найти адрес " + nowhere), std::string::npos) << unknown.error();
}

TEST_F(HttpClient, DecodesTheDeclaredCharset) {
  m_double->routes(json::array({
      {{"path", "/cp1251"}, {"responses", {{{"headers", {{"Content-Type", "text/plain; charset=windows-1251"}}}, {"body_b64", "8PPx8ero6Q=="}}}}},
      {{"path", "/broken"}, {"responses", {{{"headers", {{"Content-Type", "text/plain"}}}, {"body_b64", "Yf9i"}}}}},
  }));
  const auto c = client();
  const auto cyrillic = send(c, {"GET", url("a.example.test", "/cp1251"), {}, {}});
  ASSERT_TRUE(cyrillic);
  // text() converts from the declared charset to UTF-8. The routes give their bodies in Base64
  // because JSON text cannot carry bytes that are not valid UTF-8.
  EXPECT_EQ(cyrillic.value().text(), "русский");
  const auto broken = send(c, {"GET", url("a.example.test", "/broken"), {}, {}});
  ASSERT_TRUE(broken);
  // With no charset declared the body is read as UTF-8, and the invalid byte becomes U+FFFD (EF BF
  // BD). The literal is split because "b" would otherwise be taken as another hex digit of the
  // escape.
  EXPECT_EQ(broken.value().text(), "a\xEF\xBF\xBD" "b");
}

TEST(HttpReasons, StandardPhrases) {
  EXPECT_EQ(zelt::http::reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(zelt::http::reason_phrase(204), "No Content");
  // A code without a standard phrase gets this fixed text instead of an empty string.
  EXPECT_EQ(zelt::http::reason_phrase(599), "<unknown status code>");
}

}  // namespace
